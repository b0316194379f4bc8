// The one way library code writes into a message buffer: append() and
// appendf() for text that must arrive, fail() for the line that reports a
// failure. Every format is checked by the compiler.
#pragma once

#include <cstdarg>
#include <string_view>

#include "tarnwick.h"

namespace tw {

// Appends text to out. Throws std::bad_alloc when the buffer cannot grow, so
// the boundary guard of the exported function turns it into that function's
// failure value: an append is never silently lost.
void append(tw_buf *out, std::string_view text);
void appendf(tw_buf *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void appendv(tw_buf *out, const char *format, va_list args) __attribute__((format(printf, 2, 0)));

// Appends the formatted message to err (when err is not NULL) and returns
// -1, the failure value of most functions. Never throws: a message that
// cannot be appended leaves the failure itself standing.
int fail(tw_buf *err, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The formatting under all of the above and tw_buf_printf: false, with out's
// text unchanged, on an encoding error or when out cannot grow. The text is
// written straight into out's spare room, so a message that fits needs no
// memory at all, as when reporting that memory ran out. Consumes args.
bool add_formatted(tw_buf *out, const char *format, va_list args) noexcept __attribute__((format(printf, 2, 0)));

} // namespace tw
