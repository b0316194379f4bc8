// A parsed JSON tree owned by one object and freed through its root.
#pragma once

#include "libmcp.h"
#include "platform/owner.hpp"

namespace tw {

using JsonTree = Owner<mcp_json *, mcp_json_free>;

} // namespace tw
