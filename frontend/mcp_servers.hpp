// The MCP servers a run uses: the user's ~/.tarnwick/mcp.json, the files
// --mcp-config names, and the working directory's .mcp.json once the user
// approved it (with --no-config only the --mcp-config files); started in the background, their tools added to the registry.
#pragma once

#include <string>

#include "options.hpp"
#include "tarnwick.h"

namespace front {

// A client with every server the options and files declare, started (NULL
// with --no-mcp or when none is declared). ok is false after a status line
// for a file that could not be read.
tw_mcpc *open_mcp(const Options &options, const std::string &session_dir, bool &ok);

// Adds the tools of the ready servers. With wait, first waits for the
// servers still starting (at most the start-up limit) and says how many it
// goes on without; without, the others join later (tw_mcpc_register).
void take_mcp_tools(tw_mcpc *mcpc, tw_registry *registry, bool wait);

// --list-mcp: every server with its state and tools. The exit status.
int list_mcp(const Options &options);

} // namespace front
