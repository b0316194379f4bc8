// A parsed JSON tree owned by one object and freed through its root.
#pragma once

#include <memory>

#include "libmcp.h"

namespace tw {

struct JsonFree {
    void operator()(mcp_json *value) const noexcept { mcp_json_free(value); }
};
using JsonTree = std::unique_ptr<mcp_json, JsonFree>;

} // namespace tw
