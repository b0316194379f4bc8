// Appending to message buffers, with every failed append noticed here.
#include "platform/fail.hpp"

#include <cstdarg>
#include <new>

#include "core/buf.hpp"

namespace tw {

void append(tw_buf *out, std::string_view text) {
    if (tw_buf_add(out, text.data(), text.size()) != 0) throw std::bad_alloc();
}

void appendf(tw_buf *out, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int rc = buf_vprintf(out, format, args);
    va_end(args);
    if (rc != 0) throw std::bad_alloc();
}

int fail(tw_buf *err, const char *format, ...) {
    if (!err) return -1;
    va_list args;
    va_start(args, format);
    buf_vprintf(err, format, args);
    va_end(args);
    return -1;
}

} // namespace tw
