// Answering one JSON-RPC request of the MCP TCP server: initialize,
// tools/list and tools/call over the tool registry, each reply one line.
#include "gateways/mcpserver.hpp"
#include "libmcp.h"
#include "platform/json.hpp"
#include "platform/owned_buf.hpp"

#include <cstring>

namespace tw::mcpserver {
namespace {

constexpr const char *default_schema = "{\"type\":\"object\",\"properties\":{}}";
constexpr const char *server_version = "0.1.0";
constexpr const char *needs_authorization =
    "tool needs authorization; start the server with --autonomous to allow mutating calls";


bool put_result(tw_buf *reply, int id, const tw_buf &result) {
    return tw_buf_printf(reply, "{\"jsonrpc\":\"2.0\",\"id\":%d,\"result\":", id) == 0 &&
           tw_buf_add(reply, result.data, result.len) == 0 && tw_buf_puts(reply, "}\n") == 0;
}

bool put_error(tw_buf *reply, int id, int code, const char *message) {
    return tw_buf_printf(reply, "{\"jsonrpc\":\"2.0\",\"id\":%d,\"error\":{\"code\":%d,\"message\":\"", id, code) ==
               0 &&
           tw_json_escape(reply, message) == 0 && tw_buf_puts(reply, "\"}}\n") == 0;
}

bool list_tools(const tw_registry *registry, tw_buf *result) {
    if (tw_buf_puts(result, "{\"tools\":[") != 0) return false;
    for (std::size_t i = 0; i < registry->count; ++i) {
        const tw_tool &tool = registry->tools[i];
        bool ok = (i == 0 || tw_buf_puts(result, ",") == 0) && tw_buf_puts(result, "{\"name\":\"") == 0 &&
                  tw_json_escape(result, tool.name ? tool.name : "") == 0 &&
                  tw_buf_puts(result, "\",\"description\":\"") == 0 &&
                  tw_json_escape(result, tool.description ? tool.description : "") == 0 &&
                  tw_buf_puts(result, "\",\"inputSchema\":") == 0 &&
                  tw_buf_puts(result, tool.schema ? tool.schema : default_schema) == 0 &&
                  tw_buf_puts(result, "}") == 0;
        if (!ok) return false;
    }
    return tw_buf_puts(result, "]}") == 0;
}

// Runs the tool on the arguments cut from the raw line and wraps its output
// as text content; a failed handler is reported inside the text.
bool run_tool(const tw_tool &tool, const char *line, tw_buf *result) {
    std::string_view arguments = cut_arguments(line);
    OwnedBuf args, out;
    if (tw_buf_init(args.get()) != 0 || tw_buf_add(args.get(), arguments.data(), arguments.size()) != 0 ||
        tw_buf_init(out.get()) != 0)
        return false;
    if (tool.handler(args->data, out.get(), tool.user_data) != 0 && tw_buf_puts(out.get(), "error: tool failed") != 0)
        return false;
    return tw_buf_puts(result, "{\"content\":[{\"type\":\"text\",\"text\":\"") == 0 &&
           tw_json_escape(result, out->data) == 0 && tw_buf_puts(result, "\"}]}") == 0;
}

bool call_tool(const mcp_json *request, const char *line, const tw_registry *registry, bool autonomous, int id,
               tw_buf *reply) {
    const char *name = mcp_arg_string(mcp_arg(request, "params"), "name");
    if (!name) return put_error(reply, id, -32602, "params.name is required");
    const tw_tool *tool = tw_registry_find(registry, name);
    if (!tool) return put_error(reply, id, -32601, "unknown tool");
    if (tool->flags != 0 && !autonomous) return put_error(reply, id, -32000, needs_authorization);
    OwnedBuf result;
    return run_tool(*tool, line, result.get()) && put_result(reply, id, *result.get());
}

} // namespace

bool handle_request(const char *line, const tw_registry *registry, bool autonomous, tw_buf *reply) {
    tw::JsonTree request(mcp_parse(line));
    if (!request) return put_error(reply, 0, -32700, "parse error");
    const char *method = mcp_arg_string(request.get(), "method");
    int id = mcp_arg_int(request.get(), "id", -1);
    if (!method) return true;
    if (std::strcmp(method, "tools/call") == 0)
        return call_tool(request.get(), line, registry, autonomous, id, reply);
    OwnedBuf result;
    if (std::strcmp(method, "initialize") == 0) {
        return tw_buf_printf(result.get(),
                             "{\"protocolVersion\":\"2024-11-05\",\"capabilities\":{\"tools\":{}},"
                             "\"serverInfo\":{\"name\":\"tarnwick\",\"version\":\"%s\"}}",
                             server_version) == 0 &&
               put_result(reply, id, *result.get());
    }
    if (std::strcmp(method, "tools/list") == 0)
        return list_tools(registry, result.get()) && put_result(reply, id, *result.get());
    return id < 0 || put_error(reply, id, -32601, "unknown method");
}

} // namespace tw::mcpserver
