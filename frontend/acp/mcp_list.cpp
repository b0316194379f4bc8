// From the editor's list of MCP servers (an array with name, command, args
// and env as name and value pairs, or type http with url and headers) to the
// mcp.json shape the MCP client reads.
#include "mcp_list.hpp"

#include "platform/json_text.hpp"

namespace front::acp {
namespace {

std::string text_of(const mcp_json *value, const char *name) {
    const char *text = mcp_arg_string(value, name);
    return tw::json_string(text ? text : "");
}

// [{"name":N,"value":V}, ...] as {"N":"V", ...}.
std::string pairs(const mcp_json *list) {
    std::string out;
    for (size_t i = 0; i < mcp_array_len(list); ++i) {
        const mcp_json *pair = mcp_array_at(list, i);
        out += (out.empty() ? "" : ",") + text_of(pair, "name") + ":" + text_of(pair, "value");
    }
    return "{" + out + "}";
}

std::string server_text(const mcp_json *server) {
    const char *type = mcp_arg_string(server, "type");
    if (type && std::string(type) != "stdio")
        return "{\"type\":" + text_of(server, "type") + ",\"url\":" + text_of(server, "url") +
               ",\"headers\":" + pairs(mcp_arg(server, "headers")) + "}";
    std::string args;
    const mcp_json *list = mcp_arg(server, "args");
    for (size_t i = 0; i < mcp_array_len(list); ++i)
        args += (args.empty() ? "" : ",") + tw::json_text(mcp_array_at(list, i));
    return "{\"command\":" + text_of(server, "command") + ",\"args\":[" + args +
           "],\"env\":" + pairs(mcp_arg(server, "env")) + "}";
}

} // namespace

std::string mcp_file_text(const mcp_json *servers, const std::set<std::string> &skip) {
    std::string members;
    for (size_t i = 0; i < mcp_array_len(servers); ++i) {
        const mcp_json *server = mcp_array_at(servers, i);
        const char *name = mcp_arg_string(server, "name");
        if (!name || skip.count(name)) continue;
        members += (members.empty() ? "" : ",") + tw::json_string(name) + ":" + server_text(server);
    }
    return members.empty() ? "" : "{\"mcpServers\":{" + members + "}}";
}

} // namespace front::acp
