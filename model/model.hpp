// Internal helpers shared by the model endpoint's files: owned JSON trees,
// owned C texts for reply records, and the one-line form of endpoint text.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "libmcp.h"
#include "platform/json.hpp"
#include "tarnwick.h"

namespace tw::model {

// A malloc'd copy of text that tw_reply_free can release; NULL when memory
// runs out.
char *dup_text(std::string_view text) noexcept;

// Fills reply->calls with n zeroed calls; false when memory runs out.
bool alloc_calls(tw_reply *reply, std::size_t n) noexcept;

// A token count from a usage object: the first of the two members holding a
// number of 0 or more, else -1.
long usage_count(const mcp_json *usage, const char *name, const char *fallback) noexcept;

// Text an endpoint sent, made fit for a one-line message: trailing line
// breaks dropped, inner runs of CR/LF shown as one space each.
std::string one_line(std::string_view text);

} // namespace tw::model
