// The stdio MCP server: JSON-RPC requests, one per line, answered from an
// application's tool table (initialize, tools/list, tools/call, ping).
#include "libmcp.h"
#include "libmcp/duplicates.hpp"
#include "libmcp/id_scan.hpp"
#include "libmcp/server.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

const char *const default_schema = "{\"type\":\"object\",\"properties\":{}}";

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

// The arguments of a tools/call as a handler may receive them: an object, or
// NULL when absent or null. Anything else, or an object that repeats a key,
// is answered here as the tool's failure, and the handler never runs.
bool usable_arguments(mcp_reply *reply, const mcp_json *&arguments) {
    if (arguments && arguments->kind == MCP_NULL) arguments = nullptr;
    if (!arguments) return true;
    if (arguments->kind != MCP_OBJECT) {
        mcp_reply_error(reply, "error: arguments are not an object");
        return false;
    }
    const char *key = mcp::duplicate_key(arguments);
    if (!key) return true;
    mcp_buf message;
    mcp_buf_init(&message);
    mcp_buf_printf(&message, "error: duplicate key '%s' in arguments", key);
    mcp_reply_error(reply, message.data);
    mcp_buf_free(&message);
    return false;
}

void call_tool(const mcp_server *server, mcp_reply *reply, const mcp_json *request) {
    const mcp_json *params = mcp_arg(request, "params");
    const char *name = mcp_arg_string(params, "name");
    if (!name) return mcp_reply_rpc_error(reply, -32602, "missing tool name");
    const mcp_tool *tool = find_tool(server, name);
    const mcp_json *arguments = mcp_arg(params, "arguments");
    mcp_buf message;
    mcp_buf_init(&message);
    if (!tool) {
        mcp_buf_printf(&message, "unknown tool: %s", name);
        mcp_reply_rpc_error(reply, -32601, message.data);
    } else if (usable_arguments(reply, arguments)) {
        reply->replied = 0;
        if (tool->handler) tool->handler(reply, arguments, server->user_data);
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

void refuse_duplicate(mcp_reply *reply, const char *key) {
    mcp_buf message;
    mcp_buf_init(&message);
    mcp_buf_printf(&message, "invalid request: duplicate key '%s'", key);
    mcp_reply_rpc_error(reply, -32600, message.data);
    mcp_buf_free(&message);
}

// The id text of a request that was too long to read, from the text of its
// id member's value that the scanner found ("" for none: null).
char *scanned_id_text(std::string_view value) {
    if (value.empty()) return nullptr;
    mcp_buf member;
    mcp_buf_init(&member);
    mcp_buf_puts(&member, "{\"id\":");
    mcp_buf_add(&member, value.data(), value.size());
    mcp_buf_puts(&member, "}");
    mcp_json *parsed = mcp_parse(member.data);
    mcp_buf_free(&member);
    const mcp_json *id = mcp_arg(parsed, "id");
    char *text = id ? id_text(id) : nullptr;
    mcp_json_free(parsed);
    return text;
}

void refuse_too_long(mcp_reply *reply, std::string_view id, std::size_t max_line) {
    start_request(reply, scanned_id_text(id));
    mcp_buf message;
    mcp_buf_init(&message);
    mcp_buf_printf(&message, "request too large: over %zu bytes", max_line);
    mcp_reply_rpc_error(reply, -32600, message.data);
    mcp_buf_free(&message);
}

// Feeds the rest of a line to the scanner, in pieces; the byte that ended
// it: a line feed, or EOF.
int skim_line(std::FILE *in, mcp::IdScanner &scanner) {
    char piece[4096];
    std::size_t held = 0;
    int c;
    flockfile(in);
    while ((c = getc_unlocked(in)) != EOF && c != '\n') {
        piece[held++] = static_cast<char>(c);
        if (held == sizeof piece) {
            scanner.feed(piece, held);
            held = 0;
        }
    }
    funlockfile(in);
    scanner.feed(piece, held);
    return c;
}

// Lines up to this size keep their buffer for the next one; a bigger one's
// memory is given back once it is answered.
constexpr std::size_t kept_line_capacity = 1 << 20;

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
        const mcp_json *id = mcp_arg(request, "id");
        start_request(reply, nullptr);
        if (id) { // without an id it is a notification: nothing runs
            // The arguments are the tool's to refuse, as its observation.
            const char *key = duplicate_key(request, mcp_arg(mcp_arg(request, "params"), "arguments"));
            if (!repeats(request, "id")) reply->id = id_text(id);
            if (key) refuse_duplicate(reply, key);
            else dispatch(server, reply, request);
        }
    }
    mcp_json_free(request);
}

int serve_stream(const mcp_server *server, std::FILE *in, std::FILE *out, std::size_t max_line) noexcept {
    mcp_reply reply{};
    reply.out = out;
    mcp_buf line;
    mcp_buf_init(&line);
    for (;;) {
        int c = std::getc(in);
        if (c != EOF && c != '\n' && line.length < max_line) {
            char byte = static_cast<char>(c);
            mcp_buf_add(&line, &byte, 1);
            continue;
        }
        if (c != EOF && c != '\n') {
            // Past max_line the bytes are only skimmed for the id.
            IdScanner scanner;
            scanner.feed(line.data, line.length);
            std::ungetc(c, in);
            c = skim_line(in, scanner);
            refuse_too_long(&reply, scanner.id(), max_line);
        } else {
            while (line.length > 0 && line.data[line.length - 1] == '\r') line.data[--line.length] = '\0';
            if (line.length > 0) handle_request(server, &reply, line.data);
        }
        line.length = 0;
        if (line.capacity > kept_line_capacity) mcp_buf_free(&line);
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
