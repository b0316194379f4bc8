// The user's text of a session/prompt: its content blocks in order, text as
// it is, a resource link as its name and address, an embedded resource as
// its address and text.
#pragma once

#include <string>

#include "libmcp.h"

namespace front::acp {

std::string prompt_text(const mcp_json *prompt);

} // namespace front::acp
