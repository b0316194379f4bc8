// Internal forms of the buffer operations: the JSON string escaper over a
// byte range that carries its own length (and may hold NUL bytes), such as
// wire-logged bodies, its form for text built inside the boundary guard, and
// the UTF-8 repair alone for JSON passed on as it came.
#pragma once

#include <string_view>

#include "tarnwick.h"

namespace tw {

// Appends bytes escaped for the inside of a JSON string, as tw_json_escape
// does (ill-formed UTF-8 as U+FFFD), with a NUL byte written as \u0000. -1 as soon as an append fails.
int json_escape_bytes(tw_buf *buf, std::string_view bytes) noexcept;

// The same, throwing std::bad_alloc when the buffer cannot grow, as
// tw::append does.
void append_json(tw_buf *out, std::string_view text);

// Appends text unescaped (JSON that is already written), with ill-formed
// UTF-8 replaced by U+FFFD; throws std::bad_alloc as tw::append does.
void append_utf8(tw_buf *out, std::string_view text);

} // namespace tw
