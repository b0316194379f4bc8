// What a model says when it declines a request: some endpoints put it in a
// refusal member instead of the content, whole or piece by piece in a
// stream. A turn that got only a refusal failed; it is no answer.
#pragma once

#include <string>
#include <string_view>

#include "libmcp.h"

namespace tw::model {

// The refusal text of a whole reply's message; nullptr when it has none or
// an empty one.
const char *message_refusal(const mcp_json *message) noexcept;

// The refusal piece a stream's data line carries; empty when none.
std::string delta_refusal(std::string_view data_line);

} // namespace tw::model
