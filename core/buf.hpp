// Internal forms of the buffer operations: formatting from a va_list, and
// the JSON string escaper over a byte range that carries its own length (and
// may hold NUL bytes), such as wire-logged bodies.
#pragma once

#include <cstdarg>
#include <string_view>

#include "tarnwick.h"

namespace tw {

// tw_buf_printf with the arguments in a va_list (which it consumes).
int buf_vprintf(tw_buf *buf, const char *format, va_list ap) noexcept
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 0)))
#endif
    ;

// Appends bytes escaped for the inside of a JSON string, as tw_json_escape
// does, with a NUL byte written as \u0000. -1 as soon as an append fails.
int json_escape_bytes(tw_buf *buf, std::string_view bytes) noexcept;

} // namespace tw
