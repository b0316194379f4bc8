// A tools/call result as the model reads it: one observation text.
#pragma once

#include <string>

#include "libmcp.h"

namespace tw::mcpc {

// Appends the observation for result (the reply's "result" member): text
// content joined by line feeds; images and audio as a one-line note of
// their type and size; resource links and embedded resources by URI (and
// text); structuredContent when there is no text. An isError result begins
// with "error: ". A missing result is an error too.
void render_result(const mcp_json *result, std::string &out);

} // namespace tw::mcpc
