// A parsed JSON tree owned by one object and freed through its root, and
// its text written back.
#pragma once

#include <string>

#include "libmcp.h"
#include "platform/owner.hpp"

namespace tw {

using JsonTree = Owner<mcp_json *, mcp_json_free>;

// The JSON text of a parsed value ("null" for NULL), written back member by
// member in the order parsed; numbers in their shortest form that reads
// back the same.
std::string json_text(const mcp_json *value);

// text as a JSON string literal, quotes included.
std::string json_string(const char *text);

} // namespace tw
