// From the editor's list (an array with name, command, args and env as name
// and value pairs, or type http with url and headers) to the mcp.json shape
// the MCP client reads, through a private temporary file.
#include "editor_mcp.hpp"

#include <sstream>

#include "platform/json_text.hpp"
#include "platform/owned_buf.hpp"
#include "platform/tempfile.hpp"
#include "startup.hpp"
#include "translate.hpp"

namespace front::acp {
namespace {

constexpr long kStartLimitMs = 30000;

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

// The servers of the list as an "mcpServers" file's text, leaving out those
// named in skip; "" when none is left.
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

} // namespace

void EditorMcp::start(const mcp_json *servers, tw_registry &registry, int *cancel) {
    std::string text = mcp_file_text(servers, started_);
    if (text.empty()) return;
    for (size_t i = 0; i < mcp_array_len(servers); ++i)
        if (const char *name = mcp_arg_string(mcp_array_at(servers, i), "name")) started_.insert(name);
    tw::TempFile file;
    Client client(tw_mcpc_new());
    tw::OwnedBuf err;
    if (!client || !file.create("tarnwick-acp-mcp-") || !file.write(text) ||
        tw_mcpc_load(client.get(), file.path().c_str(), 0, err.get()) != 0) {
        status(err->len ? std::string(err.view()) : tr("status.out_of_memory", "out of memory"));
        return;
    }
    tw_mcpc_start(client.get());
    tw_mcpc_wait(client.get(), kStartLimitMs);
    tw_mcpc_register(client.get(), &registry);
    tw_mcpc_set_cancel(client.get(), cancel);
    tw::OwnedBuf states;
    tw_mcpc_describe(client.get(), 0, states.get());
    std::istringstream lines{std::string(states.view())};
    for (std::string line; std::getline(lines, line);)
        status(trf("status.acp_mcp_server", "the editor's MCP server %s", line.c_str()));
    clients_.push_back(std::move(client));
}

} // namespace front::acp
