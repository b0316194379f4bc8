// The registry served through libmcp's stdio server. libmcp hands a handler
// only the server's user data, so each table entry gets its own small
// trampoline that knows the index of its registry tool.
#include "mcp_table.hpp"

#include <array>
#include <utility>

#include "platform/json_text.hpp"
#include "platform/owned_buf.hpp"

namespace front {
namespace {

const char *const kNeedsAuthorization =
    "tool needs authorization; start the server with --autonomous to allow mutating calls";

template <std::size_t I>
void call_tool(mcp_reply *reply, const mcp_json *arguments, void *table) {
    static_cast<const McpTable *>(table)->call(I, reply, arguments);
}

// The pack expands in order, so element i is call_tool<i>: three indices give call_tool<0>,
// call_tool<1>, call_tool<2>.
template <std::size_t... I>
constexpr std::array<mcp_tool_fn, sizeof...(I)> make_handlers(std::index_sequence<I...>) {
    return {&call_tool<I>...};
}

constexpr auto kHandlers = make_handlers(std::make_index_sequence<McpTable::capacity>{});

} // namespace

McpTable::McpTable(const tw_registry &registry, bool autonomous, const char *version)
    : registry_(registry), autonomous_(autonomous) {
    // Entry i must get handler i, or a call would run another tool. With 300 registry tools 256
    // are served and left_out() is 44.
    for (std::size_t i = 0; i < registry.count && i < capacity; ++i) {
        const tw_tool &t = registry.tools[i];
        tools_.push_back({t.name, t.description, t.schema, kHandlers[i]});
    }
    server_.name = "tarnwick";
    server_.version = version;
    // Taken only after the last push_back, since a growing vector moves its elements.
    server_.tools = tools_.data();
    server_.tool_count = tools_.size();
    server_.user_data = this;
}

void McpTable::call(std::size_t index, mcp_reply *reply, const mcp_json *arguments) const {
    const tw_tool &tool = registry_.tools[index];
    // Any flag at all needs authorization, and the refusal comes before the handler can run.
    if (tool.flags != 0 && !autonomous_) {
        mcp_reply_error(reply, kNeedsAuthorization);
        return;
    }
    std::string text = arguments ? tw::json_text(arguments) : "{}";
    tw::OwnedBuf out;
    int rc;
    {
        // The inner block ends the guard before any reply is made. A tool without a handler counts
        // as failed.
        StdioGuard guard(aside_);
        rc = tool.handler ? tool.handler(text.c_str(), out.get(), tool.user_data) : -1;
    }
    if (rc != 0) {
        tw_buf_puts(out.get(), "error: tool failed");
        mcp_reply_error(reply, out.c_str());
        return;
    }
    mcp_reply_text(reply, out.c_str());
}

} // namespace front
