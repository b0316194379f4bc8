// Answering one JSON-RPC request of the MCP TCP server: initialize,
// tools/list and tools/call over the tool registry, each reply one line.
#include "gateways/mcpserver.hpp"
#include "core/buf.hpp"
#include "libmcp.h"
#include "platform/boundary.hpp"
#include "platform/fail.hpp"
#include "platform/json.hpp"
#include "platform/owned_buf.hpp"

#include <cstring>
#include <new>

namespace tw::mcpserver {
namespace {

constexpr const char *default_schema = "{\"type\":\"object\",\"properties\":{}}";
constexpr const char *server_version = "0.1.0";
constexpr const char *needs_authorization =
    "tool needs authorization; start the server with --autonomous to allow mutating calls";


void put_result(tw_buf *reply, int id, const tw_buf &result) {
    appendf(reply, "{\"jsonrpc\":\"2.0\",\"id\":%d,\"result\":", id);
    append(reply, {result.data, result.len});
    append(reply, "}\n");
}

void put_error(tw_buf *reply, int id, int code, const char *message) {
    appendf(reply, "{\"jsonrpc\":\"2.0\",\"id\":%d,\"error\":{\"code\":%d,\"message\":\"", id, code);
    append_json(reply, message);
    append(reply, "\"}}\n");
}

void list_tools(const tw_registry *registry, tw_buf *result) {
    append(result, "{\"tools\":[");
    for (std::size_t i = 0; i < registry->count; ++i) {
        const tw_tool &tool = registry->tools[i];
        if (i > 0) append(result, ",");
        append(result, "{\"name\":\"");
        append_json(result, tool.name ? tool.name : "");
        append(result, "\",\"description\":\"");
        append_json(result, tool.description ? tool.description : "");
        append(result, "\",\"inputSchema\":");
        append(result, tool.schema ? tool.schema : default_schema);
        append(result, "}");
    }
    append(result, "]}");
}

// Runs the tool on the arguments cut from the raw line and wraps its output
// as text content; a failed handler is reported inside the text.
void run_tool(const tw_tool &tool, const char *line, tw_buf *result) {
    std::string_view arguments = cut_arguments(line);
    OwnedBuf args, out;
    // Both hold text from the start: the handler and the escaper read them.
    if (tw_buf_init(args.get()) != 0 || tw_buf_init(out.get()) != 0) throw std::bad_alloc();
    append(args.get(), arguments);
    if (tool.handler(args->data, out.get(), tool.user_data) != 0) append(out.get(), "error: tool failed");
    append(result, "{\"content\":[{\"type\":\"text\",\"text\":\"");
    append_json(result, out->data);
    append(result, "\"}]}");
}

void call_tool(const mcp_json *request, const char *line, const tw_registry *registry, bool autonomous, int id,
               tw_buf *reply) {
    const char *name = mcp_arg_string(mcp_arg(request, "params"), "name");
    const tw_tool *tool = name ? tw_registry_find(registry, name) : nullptr;
    if (!name) {
        put_error(reply, id, -32602, "params.name is required");
    } else if (!tool) {
        put_error(reply, id, -32601, "unknown tool");
    } else if (tool->flags != 0 && !autonomous) {
        put_error(reply, id, -32000, needs_authorization);
    } else {
        OwnedBuf result;
        run_tool(*tool, line, result.get());
        put_result(reply, id, *result.get());
    }
}

// Appends the reply to one request line, throwing std::bad_alloc when it
// cannot be built.
void build_reply(const char *line, const tw_registry *registry, bool autonomous, tw_buf *reply) {
    tw::JsonTree request(mcp_parse(line));
    if (!request) {
        put_error(reply, 0, -32700, "parse error");
        return;
    }
    const char *method = mcp_arg_string(request.get(), "method");
    int id = mcp_arg_int(request.get(), "id", -1);
    if (!method) return;
    if (std::strcmp(method, "tools/call") == 0) {
        call_tool(request.get(), line, registry, autonomous, id, reply);
        return;
    }
    OwnedBuf result;
    if (std::strcmp(method, "initialize") == 0) {
        appendf(result.get(),
                "{\"protocolVersion\":\"2024-11-05\",\"capabilities\":{\"tools\":{}},"
                "\"serverInfo\":{\"name\":\"tarnwick\",\"version\":\"%s\"}}",
                server_version);
        put_result(reply, id, *result.get());
    } else if (std::strcmp(method, "tools/list") == 0) {
        list_tools(registry, result.get());
        put_result(reply, id, *result.get());
    } else if (id >= 0) {
        put_error(reply, id, -32601, "unknown method");
    }
}

} // namespace

bool handle_request(const char *line, const tw_registry *registry, bool autonomous, tw_buf *reply) {
    return guarded(false, [&] {
        build_reply(line, registry, autonomous, reply);
        return true;
    });
}

} // namespace tw::mcpserver
