// Answering one JSON-RPC request of the MCP TCP server: initialize,
// tools/list and tools/call over the tool registry, each reply one line. A
// tool receives its arguments written back from the parsed request, so what
// runs is what every reader of the request saw.
#include "gateways/mcpserver.hpp"
#include "core/buf.hpp"
#include "libmcp.h"
#include "libmcp/duplicates.hpp"
#include "libmcp/id_scan.hpp"
#include "platform/boundary.hpp"
#include "platform/fail.hpp"
#include "platform/json.hpp"
#include "platform/json_text.hpp"
#include "platform/owned_buf.hpp"

#include <cstring>
#include <new>
#include <string>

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

// The observation of a call, as the tool would have answered: its output, or
// why its arguments were refused before it ran.
void observe(const tw_tool &tool, const mcp_json *arguments, tw_buf *out) {
    std::string text = "{}"; // absent or null: no arguments
    if (arguments && arguments->kind != MCP_NULL) {
        if (arguments->kind != MCP_OBJECT) return append(out, "error: arguments are not an object");
        if (const char *key = mcp::duplicate_key(arguments))
            return appendf(out, "error: duplicate key '%s' in arguments", key);
        text = json_text(arguments);
    }
    if (tool.handler(text.c_str(), out, tool.user_data) != 0) append(out, "error: tool failed");
}

// Runs the tool and wraps what it observed as text content; a failure is
// reported inside the text.
void run_tool(const tw_tool &tool, const mcp_json *arguments, tw_buf *result) {
    OwnedBuf out;
    // It holds text from the start: the handler and the escaper read it.
    if (tw_buf_init(out.get()) != 0) throw std::bad_alloc();
    observe(tool, arguments, out.get());
    append(result, "{\"content\":[{\"type\":\"text\",\"text\":\"");
    append_json(result, out->data);
    append(result, "\"}]}");
}

void call_tool(const mcp_json *params, const Settings &settings, int id, tw_buf *reply) {
    const char *name = mcp_arg_string(params, "name");
    const tw_tool *tool = name ? tw_registry_find(settings.registry, name) : nullptr;
    if (!name) {
        put_error(reply, id, -32602, "params.name is required");
    } else if (!tool) {
        put_error(reply, id, -32601, "unknown tool");
    } else if (tool->flags != 0 && !settings.autonomous) {
        put_error(reply, id, -32000, needs_authorization);
    } else {
        OwnedBuf result;
        run_tool(*tool, mcp_arg(params, "arguments"), result.get());
        put_result(reply, id, *result.get());
    }
}

// Appends the reply to one request, throwing std::bad_alloc when it cannot
// be built.
void build_reply(const mcp_json *request, const Settings &settings, tw_buf *reply) {
    if (!request) return put_error(reply, 0, -32700, "parse error");
    const mcp_json *params = mcp_arg(request, "params");
    int id = mcp::repeats(request, "id") ? -1 : mcp_arg_int(request, "id", -1);
    // The arguments are the tool's to refuse, as its observation.
    if (const char *key = mcp::duplicate_key(request, mcp_arg(params, "arguments"))) {
        std::string message = std::string("invalid request: duplicate key '") + key + "'";
        return put_error(reply, id, -32600, message.c_str());
    }
    const char *method = mcp_arg_string(request, "method");
    if (!method) return;
    if (std::strcmp(method, "tools/call") == 0) return call_tool(params, settings, id, reply);
    OwnedBuf result;
    if (std::strcmp(method, "initialize") == 0) {
        appendf(result.get(),
                "{\"protocolVersion\":\"2024-11-05\",\"capabilities\":{\"tools\":{}},"
                "\"serverInfo\":{\"name\":\"tarnwick\",\"version\":\"%s\"}}",
                server_version);
        put_result(reply, id, *result.get());
    } else if (std::strcmp(method, "tools/list") == 0) {
        list_tools(settings.registry, result.get());
        put_result(reply, id, *result.get());
    } else if (id >= 0) {
        put_error(reply, id, -32601, "unknown method");
    }
}

} // namespace

bool answer(const mcp_json *request, const Settings &settings, tw_buf *reply) noexcept {
    return guarded(false, [&] {
        build_reply(request, settings, reply);
        return true;
    });
}

bool answer_too_long(std::string_view start, const Settings &settings, tw_buf *reply) noexcept {
    return guarded(false, [&] {
        mcp::IdScanner scanner;
        scanner.feed(start.data(), start.size());
        std::string member = "{\"id\":" + std::string(scanner.id()) + "}";
        JsonTree found(mcp_parse(member.c_str()));
        std::string message = "request too large: over " + std::to_string(settings.max_request) + " bytes";
        put_error(reply, mcp_arg_int(found.get(), "id", -1), -32600, message.c_str());
        return true;
    });
}

} // namespace tw::mcpserver
