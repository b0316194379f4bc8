// Appending to message buffers, with every failed append noticed here. Only
// the public buffer functions are used, so plugins can link this file with
// the rest of the platform layer.
#include "platform/fail.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>

namespace tw {

bool add_formatted(tw_buf *out, const char *format, va_list args) noexcept {
    va_list measure;
    va_copy(measure, args);
    int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0) return false;
    std::size_t len = static_cast<std::size_t>(n);
    if (len > SIZE_MAX - 1 - out->len) {
        errno = ENOMEM;
        return false;
    }
    if (tw_buf_reserve(out, out->len + len + 1) != 0) return false;
    std::vsnprintf(out->data + out->len, len + 1, format, args);
    out->len += len;
    return true;
}

void append(tw_buf *out, std::string_view text) {
    if (tw_buf_add(out, text.data(), text.size()) != 0) throw std::bad_alloc();
}

void appendv(tw_buf *out, const char *format, va_list args) {
    if (!add_formatted(out, format, args)) throw std::bad_alloc();
}

void appendf(tw_buf *out, const char *format, ...) {
    va_list args;
    va_start(args, format);
    bool added = add_formatted(out, format, args);
    va_end(args);
    if (!added) throw std::bad_alloc();
}

int fail(tw_buf *err, const char *format, ...) {
    if (!err) return -1;
    va_list args;
    va_start(args, format);
    add_formatted(err, format, args);
    va_end(args);
    return -1;
}

} // namespace tw
