// Collecting a streamed reply's pieces.
#include "wire/collected.hpp"

#include <string>

namespace wire {

// The kind is 1 for answer text, 2 for the name of a started call and 3 for reasoning. Without a
// watcher, as under send_by_stream, nothing is told.
void Collected::tell(int kind, const char *text) const {
    if (on_delta_ && text && *text) on_delta_(on_delta_ctx_, kind, text);
}

void Collected::text(const char *piece) {
    if (piece) text_ += piece;
    tell(1, piece);
}

// Passed to the watcher and not kept, so reasoning alone leaves empty() true.
void Collected::reasoning(const char *piece) { tell(3, piece); }

std::size_t Collected::start_call(const char *id, const char *name) {
    calls_.push_back({id ? id : "", name ? name : "", ""});
    tell(2, name);
    return calls_.size() - 1;
}

void Collected::add_arguments(std::size_t call, const char *piece) {
    if (call < calls_.size() && piece) calls_[call].arguments += piece;
}

// An empty whole does not wipe what the pieces built: after {"a": and 1} it leaves {"a":1}.
void Collected::set_arguments(std::size_t call, const char *whole) {
    if (call < calls_.size() && whole && *whole) calls_[call].arguments = whole;
}

int Collected::fill(const char *who, tw_reply *reply, long prompt_tokens, long completion_tokens, tw_buf *err) {
    // Must come before fill_reply, which copies the arguments as they stand.
    for (Call &c : calls_)
        if (c.arguments.empty()) c.arguments = "{}";
    reply->status = 200;
    reply->prompt_tokens = prompt_tokens;
    reply->completion_tokens = completion_tokens;
    if (fill_reply(reply, text_, calls_)) return 0;
    tw_buf_printf(err, "%s: out of memory", who);
    return -1;
}

bool Reading::event(std::string_view data) {
    // The parser needs terminated text, which a string_view does not promise, hence the copy. type
    // points into root, so on() has to run while root exists.
    tw::JsonTree root(mcp_parse(std::string(data).c_str()));
    const char *type = root ? mcp_arg_string(root.get(), "type") : nullptr;
    if (type) return on(type, root.get(), data);
    tw_buf_printf(err_, "%s: unreadable event: %.200s", who_, std::string(data).c_str());
    return false;
}

// Returns false in every case, so that on() can return its result directly and stop the transfer.
bool Reading::endpoint_error(std::string_view json) {
    std::string said = error_message(json);
    tw_buf_printf(err_, "%s: endpoint error: %s", who_, said.empty() ? "(no message)" : said.c_str());
    return false;
}

// A value that is not a number, or is negative, also counts as 0: both "12" in quotes and -5 give
// 0.
long count(const mcp_json *usage, const char *name) {
    const mcp_json *n = mcp_arg(usage, name);
    return n && n->kind == MCP_NUMBER && n->number > 0 ? static_cast<long>(n->number) : 0;
}

} // namespace wire
