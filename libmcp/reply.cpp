// The reply functions of the stdio MCP server: each writes one JSON-RPC
// response for the current request to the capture buffer (the line loop
// sends what gathered there), and only the first one per request is sent.
#include "libmcp.h"

namespace {

// Writes the response envelope around body (already complete JSON after
// the "result" or "error" key) and marks the request answered.
void send(mcp_reply *reply, const char *key, const mcp_buf &body) {
    mcp_buf line;
    mcp_buf_init(&line);
    mcp_buf_puts(&line, "{\"jsonrpc\":\"2.0\",\"id\":");
    mcp_buf_puts(&line, reply->id ? reply->id : "null");
    mcp_buf_printf(&line, ",\"%s\":", key);
    mcp_buf_add(&line, body.data, body.length);
    mcp_buf_puts(&line, "}");
    mcp_buf_add(&reply->capture, line.data, line.length);
    mcp_buf_free(&line);
    reply->replied = 1;
}

void send_content(mcp_reply *reply, const char *text, bool is_error) {
    if (!reply || reply->replied) return;
    mcp_buf body;
    mcp_buf_init(&body);
    mcp_buf_puts(&body, "{\"content\":[{\"type\":\"text\",\"text\":\"");
    mcp_json_escape(&body, text ? text : "");
    mcp_buf_puts(&body, is_error ? "\"}],\"isError\":true}" : "\"}]}");
    send(reply, "result", body);
    mcp_buf_free(&body);
}

} // namespace

extern "C" MCP_API void mcp_reply_text(mcp_reply *reply, const char *text) noexcept {
    send_content(reply, text, false);
}

extern "C" MCP_API void mcp_reply_json(mcp_reply *reply, const char *text) noexcept {
    send_content(reply, text, false);
}

extern "C" MCP_API void mcp_reply_error(mcp_reply *reply, const char *text) noexcept {
    send_content(reply, text, true);
}

extern "C" MCP_API void mcp_reply_raw(mcp_reply *reply, const char *json) noexcept {
    if (!reply || reply->replied) return;
    mcp_buf body;
    mcp_buf_init(&body);
    mcp_buf_puts(&body, json ? json : "{}");
    send(reply, "result", body);
    mcp_buf_free(&body);
}

extern "C" MCP_API void mcp_reply_rpc_error(mcp_reply *reply, int code, const char *message) noexcept {
    if (!reply || reply->replied) return;
    mcp_buf body;
    mcp_buf_init(&body);
    mcp_buf_printf(&body, "{\"code\":%d,\"message\":\"", code);
    mcp_json_escape(&body, message);
    mcp_buf_puts(&body, "\"}");
    send(reply, "error", body);
    mcp_buf_free(&body);
}
