// The MCP servers of an editor's session/new as the text of an mcp.json file.
#pragma once

#include <set>
#include <string>

#include "libmcp.h"

namespace front::acp {

// The servers of the list as an "mcpServers" file's text, leaving out those
// named in skip; "" when none is left.
std::string mcp_file_text(const mcp_json *servers, const std::set<std::string> &skip);

} // namespace front::acp
