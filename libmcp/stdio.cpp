// The stdio MCP server: JSON-RPC requests, one per line, answered from an
// application's tool table (initialize, tools/list, tools/call, ping).
#include "libmcp.h"
#include "libmcp/server.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

const char *const default_schema = "{\"type\":\"object\",\"properties\":{}}";

// The last member named "id" wins, unlike mcp_arg's first match.
const mcp_json *last_id(const mcp_json *request) {
    const mcp_json *id = nullptr;
    for (size_t i = 0; i < request->count; ++i)
        if (std::strcmp(request->keys[i], "id") == 0) id = request->elements[i];
    return id;
}

// The JSON form of an id as it is echoed back, or NULL for null.
char *id_text(const mcp_json *id) {
    mcp_buf text;
    mcp_buf_init(&text);
    switch (id->kind) {
    case MCP_STRING:
        mcp_buf_puts(&text, "\"");
        mcp_json_escape(&text, id->text);
        mcp_buf_puts(&text, "\"");
        break;
    case MCP_NUMBER:
        // A non-finite number has no JSON form: echoed as null.
        if (std::isfinite(id->number)) mcp_buf_printf(&text, "%.0f", id->number);
        break;
    case MCP_BOOL: mcp_buf_puts(&text, id->boolean ? "true" : "false"); break;
    default: break;
    }
    return text.data;
}

void reply_initialize(const mcp_server *server, mcp_reply *reply) {
    mcp_buf r;
    mcp_buf_init(&r);
    mcp_buf_puts(&r, "{\"protocolVersion\":\"2024-11-05\",\"capabilities\":{\"tools\":{}}"
                     ",\"serverInfo\":{\"name\":\"");
    mcp_json_escape(&r, server->name ? server->name : "libmcp");
    mcp_buf_puts(&r, "\",\"version\":\"");
    mcp_json_escape(&r, server->version ? server->version : "1.0.0");
    mcp_buf_puts(&r, "\"}}");
    mcp_reply_raw(reply, r.data);
    mcp_buf_free(&r);
}

void reply_tools_list(const mcp_server *server, mcp_reply *reply) {
    mcp_buf r;
    mcp_buf_init(&r);
    mcp_buf_puts(&r, "{\"tools\":[");
    for (size_t i = 0; i < server->tool_count; ++i) {
        const mcp_tool &tool = server->tools[i];
        if (i) mcp_buf_puts(&r, ",");
        mcp_buf_puts(&r, "{\"name\":\"");
        mcp_json_escape(&r, tool.name);
        mcp_buf_puts(&r, "\",\"description\":\"");
        mcp_json_escape(&r, tool.description);
        mcp_buf_puts(&r, "\",\"inputSchema\":");
        bool has_schema = tool.input_schema && *tool.input_schema;
        mcp_buf_puts(&r, has_schema ? tool.input_schema : default_schema);
        mcp_buf_puts(&r, "}");
    }
    mcp_buf_puts(&r, "]}");
    mcp_reply_raw(reply, r.data);
    mcp_buf_free(&r);
}

const mcp_tool *find_tool(const mcp_server *server, const char *name) {
    for (size_t i = 0; i < server->tool_count; ++i)
        if (server->tools[i].name && std::strcmp(server->tools[i].name, name) == 0)
            return &server->tools[i];
    return nullptr;
}

void call_tool(const mcp_server *server, mcp_reply *reply, const mcp_json *request) {
    const mcp_json *params = mcp_arg(request, "params");
    const char *name = mcp_arg_string(params, "name");
    if (!name) return mcp_reply_rpc_error(reply, -32602, "missing tool name");
    const mcp_tool *tool = find_tool(server, name);
    mcp_buf message;
    mcp_buf_init(&message);
    if (!tool) {
        mcp_buf_printf(&message, "unknown tool: %s", name);
        mcp_reply_rpc_error(reply, -32601, message.data);
    } else {
        reply->replied = 0;
        if (tool->handler) tool->handler(reply, mcp_arg(params, "arguments"), server->user_data);
        mcp_buf_printf(&message, "tool '%s' produced no reply", name);
        mcp_reply_error(reply, message.data); // dropped when the handler replied
    }
    mcp_buf_free(&message);
}

void dispatch(const mcp_server *server, mcp_reply *reply, const mcp_json *request) {
    const char *method = mcp_arg_string(request, "method");
    if (!method) return mcp_reply_rpc_error(reply, -32600, "invalid request: no method");
    if (std::strcmp(method, "initialize") == 0) return reply_initialize(server, reply);
    if (std::strcmp(method, "tools/list") == 0) return reply_tools_list(server, reply);
    if (std::strcmp(method, "tools/call") == 0) return call_tool(server, reply, request);
    if (std::strcmp(method, "ping") == 0) return mcp_reply_raw(reply, "{}");
    mcp_buf message;
    mcp_buf_init(&message);
    mcp_buf_printf(&message, "unknown method: %s", method);
    mcp_reply_rpc_error(reply, -32601, message.data);
    mcp_buf_free(&message);
}

void start_request(mcp_reply *reply, char *id) {
    std::free(reply->id);
    reply->id = id;
    reply->replied = 0;
}

} // namespace

namespace mcp {

void handle_request(const mcp_server *server, mcp_reply *reply, const char *text) noexcept {
    mcp_json *request = mcp_parse(text);
    if (!request || request->kind != MCP_OBJECT) {
        mcp_json_free(request);
        start_request(reply, nullptr);
        mcp_reply_rpc_error(reply, -32700, "parse error");
        return;
    }
    if (request->count > 0) {
        const mcp_json *id = last_id(request);
        start_request(reply, nullptr);
        if (id) { // without an id it is a notification: nothing runs
            reply->id = id_text(id);
            dispatch(server, reply, request);
        }
    }
    mcp_json_free(request);
}

int serve_stream(const mcp_server *server, std::FILE *in, std::FILE *out) noexcept {
    mcp_reply reply{};
    reply.out = out;
    mcp_buf line;
    mcp_buf_init(&line);
    for (;;) {
        int c = std::getc(in);
        if (c != EOF && c != '\n') {
            char byte = static_cast<char>(c);
            mcp_buf_add(&line, &byte, 1);
            continue;
        }
        while (line.length > 0 && line.data[line.length - 1] == '\r') line.data[--line.length] = '\0';
        if (line.length > 0) handle_request(server, &reply, line.data);
        line.length = 0;
        if (c == EOF) break;
    }
    mcp_buf_free(&line);
    std::free(reply.id);
    return 0;
}

} // namespace mcp

extern "C" MCP_API int mcp_serve_stdio(const mcp_server *server) noexcept {
    if (!server) return 0;
    return mcp::serve_stream(server, stdin, stdout);
}

extern "C" MCP_API char *mcp_handle(const mcp_server *server, const char *text) noexcept {
    if (!server || !text) return nullptr;
    mcp_reply reply{};
    reply.capturing = 1;
    mcp_buf_init(&reply.capture);
    mcp::handle_request(server, &reply, text);
    char *copy = nullptr;
    if (reply.capture.data) {
        copy = static_cast<char *>(std::malloc(reply.capture.length + 1));
        if (copy) std::memcpy(copy, reply.capture.data, reply.capture.length + 1);
    }
    mcp_buf_free(&reply.capture);
    std::free(reply.id);
    return copy;
}
