// The chat-completions wire format: the request body built from a
// conversation and the tool registry, and a whole response body read back
// into a reply, keeping the tool-call array exactly as the endpoint sent it.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/buf.hpp"
#include "model/model.hpp"
#include "model/refusal.hpp"
#include "platform/boundary.hpp"
#include "platform/fail.hpp"

namespace tw::model {

// Empty text gives a one-byte "" rather than nullptr, so callers can take nullptr to mean only
// that memory ran out. The terminator is added here because a view need not end in one.
char *dup_text(std::string_view text) noexcept {
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// Zeroed slots matter when read_reply gives up halfway: the fields it has not filled yet are null.
// ncalls is left alone; read_reply raises it as it fills the slots.
bool alloc_calls(tw_reply *reply, std::size_t n) noexcept {
    reply->calls = static_cast<tw_tool_call *>(std::calloc(n, sizeof(tw_tool_call)));
    return reply->calls != nullptr;
}

std::string one_line(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    std::string line;
    line.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // The '\r' is skipped and the '\n' after it becomes the space, so "a\r\nb" reads "a b" and
        // not "a  b".
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue; // CRLF is one break
        line += (c == '\n' || c == '\r') ? ' ' : c;
    }
    return line;
}

namespace {

// Stands in for a tool without a schema: an object that may hold any members.
const char *const default_parameters = "{\"type\":\"object\",\"properties\":{},\"additionalProperties\":true}";

// Appends "name":"escaped value" after a comma unless first.
void put_string(tw_buf *out, const char *name, const char *value, bool first = false) {
    // The name goes in unescaped, so it must be plain text such as the literals passed here; only
    // the value is escaped.
    appendf(out, "%s\"%s\":\"", first ? "" : ",", name);
    append_json(out, value ? value : "");
    append(out, "\"");
}

void put_message(tw_buf *out, const tw_msg &m) {
    append(out, "{");
    put_string(out, "role", m.role, true);
    // A message with a tool_call_id never shows its name, even when both are set.
    if (m.tool_call_id) put_string(out, "tool_call_id", m.tool_call_id);
    else if (m.name) put_string(out, "name", m.name);
    // Null content leaves the member out, while an empty string is sent as "content":"".
    if (m.content) put_string(out, "content", m.content);
    // The tool-call array is already JSON: it goes back as it came, but for
    // bytes that are not UTF-8, which the endpoint would refuse.
    if (m.tool_calls && *m.tool_calls) {
        append(out, ",\"tool_calls\":");
        append_utf8(out, m.tool_calls);
    }
    append(out, "}");
}

void put_tool(tw_buf *out, const tw_tool &t) {
    append(out, "{\"type\":\"function\",\"function\":{");
    put_string(out, "name", t.name, true);
    put_string(out, "description", t.description);
    // The schema is pasted in as raw JSON, so it must be valid by itself or the whole request
    // breaks. The two braces close function and the tool.
    appendf(out, ",\"parameters\":%s}}", t.schema ? t.schema : default_parameters);
}

// Clears out first, so a buffer can be reused between requests. A null conv or registry gives an
// empty messages or tools array.
void build_request(const tw_conv *conv, const char *model, const tw_registry *registry, int stream, tw_buf *out) {
    tw_buf_clear(out);
    append(out, "{\"model\":\"");
    append_json(out, model ? model : "");
    // Both literals begin with the quote that ends the model's value.
    append(out, stream ? "\",\"stream\":true,\"messages\":[" : "\",\"stream\":false,\"messages\":[");
    for (std::size_t i = 0; conv && i < conv->count; ++i) {
        if (i > 0) append(out, ",");
        put_message(out, conv->messages[i]);
    }
    append(out, "],\"tools\":[");
    for (std::size_t i = 0; registry && i < registry->count; ++i) {
        if (i > 0) append(out, ",");
        put_tool(out, registry->tools[i]);
    }
    append(out, "]}");
}

// The first "tool_calls" array in the body, brackets and all, found by
// scanning with a depth counter that ignores brackets inside strings.
std::string_view raw_tool_calls(std::string_view body) {
    std::size_t key = body.find("\"tool_calls\"");
    if (key == std::string_view::npos) return {};
    // The search starts past the key, whose ten letters and two quotes make 12 bytes.
    std::size_t open = body.find('[', key + 12);
    if (open == std::string_view::npos) return {};
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = open; i < body.size(); ++i) {
        char c = body[i];
        // The byte after a backslash is skipped, so an escaped quote does not flip in_string.
        if (c == '\\') {
            if (++i >= body.size()) break;
        } else if (c == '"') {
            in_string = !in_string;
        } else if (!in_string && c == '[') {
            ++depth;
        } else if (!in_string && c == ']' && --depth == 0) {
            // In [{"arguments":"[1]"}] the inner brackets lie in a string, so depth stays 1 until
            // the last bracket brings it to 0. The + 1 keeps that bracket.
            return body.substr(open, i - open + 1);
        }
    }
    return {};
}

// Overwrites reply without releasing it, so whatever it held before must already be freed. The
// error member is checked before choices, so that a provider's own message is reported rather than
// missing choices.
int read_reply(const char *body, tw_reply *reply, tw_buf *err) {
    *reply = tw_reply{};
    reply->status = 200;
    if (!body || !*body) return fail(err, "openai: empty body");
    JsonTree root(mcp_parse(body));
    // Quoted bodies are cut to their first bytes first, then made one line.
    std::string_view text(body);
    if (!root) return fail(err, "openai: reply is not JSON: %s", one_line(text.substr(0, 120)).c_str());
    // Some endpoints send "error": null beside every good reply.
    if (const mcp_json *error = mcp_arg(root.get(), "error"); error && error->kind != MCP_NULL) {
        const char *message = mcp_arg_string(error, "message");
        return fail(err, "openai: provider error: %s", message ? one_line(message).c_str() : "(no message)");
    }
    const mcp_json *choices = mcp_arg(root.get(), "choices");
    if (mcp_array_len(choices) == 0)
        return fail(err, "openai: no choices in reply: %s", one_line(text.substr(0, 160)).c_str());
    const mcp_json *message = mcp_arg(mcp_array_at(choices, 0), "message");
    if (!message) return fail(err, "openai: choice without a message");

    // Content that is absent or not a string becomes "", so text is set in every reply that
    // succeeds.
    const char *content = mcp_arg_string(message, "content");
    if (!(reply->text = dup_text(content ? content : ""))) return -1;
    if (const mcp_json *usage = mcp_arg(root.get(), "usage")) {
        // usage_count answers -1 for a missing count; the clamp stores that as 0.
        reply->prompt_tokens = std::max(0L, usage_count(usage, "prompt_tokens", "input_tokens"));
        reply->completion_tokens = std::max(0L, usage_count(usage, "completion_tokens", "output_tokens"));
    }

    const mcp_json *calls = mcp_arg(message, "tool_calls");
    std::size_t n = mcp_array_len(calls);
    // A refusal fails the turn only when there is neither text nor a call; beside either of them
    // it is ignored.
    if (const char *refusal = message_refusal(message); n == 0 && !*reply->text && refusal)
        return fail(err, "openai: the model refused: %s", one_line(refusal).c_str());
    if (n == 0) return 0;
    auto drop_reply = [&] {
        tw_reply_free(reply);
        return -1;
    };
    if (!alloc_calls(reply, n)) return drop_reply();
    for (std::size_t i = 0; i < n; ++i) {
        const mcp_json *call = mcp_array_at(calls, i);
        const mcp_json *function = mcp_arg(call, "function");
        const char *id = mcp_arg_string(call, "id");
        const char *name = mcp_arg_string(function, "name");
        const char *arguments = mcp_arg_string(function, "arguments");
        tw_tool_call &c = reply->calls[i];
        reply->ncalls = i + 1; // so that a failed copy below is released
        // Missing members become "", so a null copy in the check below can only mean a failed
        // allocation.
        c.id = dup_text(id ? id : "");
        c.name = dup_text(name ? name : "");
        c.arguments = dup_text(arguments ? arguments : "");
        if (!c.id || !c.name || !c.arguments) return drop_reply();
    }
    // The array is cut from the body's own bytes, so put_message can later send it back as it
    // came. If the scan finds none, tool_calls_json stays null and the reply still succeeds.
    std::string_view raw = raw_tool_calls(body);
    if (!raw.empty() && !(reply->tool_calls_json = dup_text(raw))) return drop_reply();
    return 0;
}

} // namespace

// A count of 0 is an answer and stops the search; only a negative result tries fallback. With just
// "input_tokens":12, the first lookup gives -1 and the second 12.
long usage_count(const mcp_json *usage, const char *name, const char *fallback) noexcept {
    int32_t v = mcp_arg_int(usage, name, -1);
    if (v < 0) v = mcp_arg_int(usage, fallback, -1);
    return v < 0 ? -1 : v;
}

} // namespace tw::model

extern "C" TW_API int tw_openai_request(const tw_conv *conv, const char *model, const tw_registry *registry,
                                        int stream, tw_buf *out) noexcept {
    if (!out) return -1;
    // This function is noexcept, so an exception leaving it would end the program; the building
    // runs inside guarded for that reason.
    return tw::guarded(-1, [&] {
        tw::model::build_request(conv, model, registry, stream, out);
        return 0;
    });
}

// Only a null reply is turned away here; a null body goes on to read_reply, which reports it as
// empty through err.
extern "C" TW_API int tw_openai_reply(const char *body, tw_reply *reply, tw_buf *err) noexcept {
    if (!reply) return -1;
    return tw::guarded(-1, [&] { return tw::model::read_reply(body, reply, err); });
}
