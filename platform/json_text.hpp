// A parsed JSON value written back as JSON text, for handing the arguments of
// a request to a tool: what runs is exactly what was parsed.
#pragma once

#include <string>

#include "libmcp.h"

namespace tw {

// The value's members in the order parsed, strings escaped again, numbers in
// their shortest form that reads back the same (an infinity as 1e999, NaN as
// null); "null" for NULL. Throws std::bad_alloc when the text cannot grow.
std::string json_text(const mcp_json *value);

// text as a JSON string literal, quotes included.
std::string json_string(const char *text);

} // namespace tw
