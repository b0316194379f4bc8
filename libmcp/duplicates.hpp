// Finding a key that one object of a parsed tree holds twice. The reader
// keeps every duplicate and its lookups take the first, while most other
// readers take the last: a request with such a key reads differently to
// every program that looks at it on its way, so the servers refuse it.
#pragma once

#include "libmcp.h"

namespace mcp {

// A key that some object in value's tree holds more than once (value's own
// members first, then its children in document order); the subtree skip is
// not looked into. NULL when no object repeats a key. The text belongs to
// the tree.
const char *duplicate_key(const mcp_json *value, const mcp_json *skip = nullptr) noexcept;

// Whether the object holds more than one member of that name (a repeated id
// leaves a request without one its reply could name).
bool repeats(const mcp_json *object, const char *name) noexcept;

} // namespace mcp
