// The editor's servers through a private mcp.json file into a client of
// their own.
#include "editor_mcp.hpp"

#include <sstream>

#include "mcp_list.hpp"
#include "platform/owned_buf.hpp"
#include "platform/tempfile.hpp"
#include "startup.hpp"
#include "translate.hpp"

namespace front::acp {
namespace {

constexpr long kStartLimitMs = 30000;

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
