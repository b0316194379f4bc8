// The registry served through libmcp's stdio server. libmcp hands a handler
// only the server's user data, so each table entry gets its own small
// trampoline that knows the index of its registry tool.
#include "mcp_table.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>

#include "platform/owned_buf.hpp"
#include "stdio_guard.hpp"

namespace front {
namespace {

const char *const kNeedsAuthorization =
    "tool needs authorization; start the server with --autonomous to allow mutating calls";

// A zero byte would end the escaper's text: each one is written as \u0000
// between the escaped pieces around it, so a tool gets every byte sent.
void append_string(std::string &out, std::string_view text) {
    out += '"';
    for (;;) {
        std::size_t zero = text.find('\0');
        std::string piece(text.substr(0, zero));
        mcp_buf escaped;
        mcp_buf_init(&escaped);
        mcp_json_escape(&escaped, piece.c_str());
        if (escaped.data) out.append(escaped.data, escaped.length);
        mcp_buf_free(&escaped);
        if (zero == std::string_view::npos) break;
        out += "\\u0000";
        text.remove_prefix(zero + 1);
    }
    out += '"';
}

void append_number(std::string &out, double n) {
    // No JSON form for infinities: an overflowing literal reads back as one.
    if (std::isinf(n)) {
        out += n > 0 ? "1e999" : "-1e999";
        return;
    }
    if (std::isnan(n)) {
        out += "null";
        return;
    }
    char text[32];
    auto end = std::to_chars(text, text + sizeof text, n).ptr;
    out.append(text, end);
}

void append_json(std::string &out, const mcp_json *v) {
    switch (v->kind) {
    case MCP_BOOL: out += v->boolean ? "true" : "false"; break;
    case MCP_NUMBER: append_number(out, v->number); break;
    case MCP_STRING: append_string(out, {v->text, v->count}); break;
    case MCP_ARRAY:
    case MCP_OBJECT: {
        bool object = v->kind == MCP_OBJECT;
        out += object ? '{' : '[';
        for (std::size_t i = 0; i < v->count; ++i) {
            if (i) out += ',';
            if (object) {
                append_string(out, v->keys[i]);
                out += ':';
            }
            append_json(out, v->elements[i]);
        }
        out += object ? '}' : ']';
        break;
    }
    default: out += "null"; break;
    }
}

template <std::size_t I>
void call_tool(mcp_reply *reply, const mcp_json *arguments, void *table) {
    static_cast<const McpTable *>(table)->call(I, reply, arguments);
}

template <std::size_t... I>
constexpr std::array<mcp_tool_fn, sizeof...(I)> make_handlers(std::index_sequence<I...>) {
    return {&call_tool<I>...};
}

constexpr auto kHandlers = make_handlers(std::make_index_sequence<McpTable::capacity>{});

} // namespace

std::string json_text(const mcp_json *value) {
    std::string out;
    append_json(out, value);
    return out;
}

McpTable::McpTable(const tw_registry &registry, bool autonomous, const char *version)
    : registry_(registry), autonomous_(autonomous) {
    for (std::size_t i = 0; i < registry.count && i < capacity; ++i) {
        const tw_tool &t = registry.tools[i];
        tools_.push_back({t.name, t.description, t.schema, kHandlers[i]});
    }
    server_.name = "tarnwick";
    server_.version = version;
    server_.tools = tools_.data();
    server_.tool_count = tools_.size();
    server_.user_data = this;
}

void McpTable::call(std::size_t index, mcp_reply *reply, const mcp_json *arguments) const {
    const tw_tool &tool = registry_.tools[index];
    if (tool.flags != 0 && !autonomous_) {
        mcp_reply_error(reply, kNeedsAuthorization);
        return;
    }
    std::string text = arguments ? json_text(arguments) : "{}";
    tw::OwnedBuf out;
    int rc;
    {
        StdioGuard guard;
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
