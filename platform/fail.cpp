// Appending to message buffers, with every failed append noticed here.
#include "platform/fail.hpp"

#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>

namespace tw {
namespace {

// The formatted text; false on an encoding error or when there is no memory
// for it (never throwing, so va_end always runs). Only the public buffer
// functions are used, so plugins can link this file with the rest of the
// platform layer.
__attribute__((format(printf, 2, 0))) bool format_into(std::string &text, const char *format, va_list args) noexcept {
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    bool formatted = false;
    if (n >= 0) {
        try {
            text.resize(static_cast<std::size_t>(n) + 1);
            std::vsnprintf(text.data(), text.size(), format, again);
            text.resize(static_cast<std::size_t>(n));
            formatted = true;
        } catch (...) {
        }
    }
    va_end(again);
    return formatted;
}

} // namespace

void append(tw_buf *out, std::string_view text) {
    if (tw_buf_add(out, text.data(), text.size()) != 0) throw std::bad_alloc();
}

void appendf(tw_buf *out, const char *format, ...) {
    std::string text;
    va_list args;
    va_start(args, format);
    bool formatted = format_into(text, format, args);
    va_end(args);
    if (!formatted) throw std::bad_alloc();
    append(out, text);
}

int fail(tw_buf *err, const char *format, ...) {
    if (!err) return -1;
    std::string text;
    va_list args;
    va_start(args, format);
    bool formatted = format_into(text, format, args);
    va_end(args);
    if (formatted) tw_buf_add(err, text.data(), text.size());
    return -1;
}

} // namespace tw
