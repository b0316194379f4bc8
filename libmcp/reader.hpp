// Internal limits of the JSON reader.
#pragma once

namespace mcp {

// Documents nested deeper than this fail to parse, so hostile input cannot
// exhaust the stack of the recursive reader.
constexpr int max_depth = 1000;

} // namespace mcp
