// The MCP servers an editor passes with session/new and session/load: each
// started once per process through the MCP client (an editor passes the same
// servers for every session), its tools added to the registry as
// SERVER__TOOL beside tarnwick's own.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "libmcp.h"
#include "platform/owner.hpp"
#include "tarnwick.h"

namespace front::acp {

class EditorMcp {
  public:
    // Starts the servers of the list not started yet, waits for them (at
    // most the start-up limit) and adds their tools. Runs on the thread
    // that runs the turns, so no turn sees the registry change under it.
    void start(const mcp_json *servers, tw_registry &registry, int *cancel);

  private:
    using Client = tw::Owner<tw_mcpc *, tw_mcpc_free>;
    std::vector<Client> clients_; // outlive the registry's use of their tools
    std::set<std::string> started_;
};

} // namespace front::acp
