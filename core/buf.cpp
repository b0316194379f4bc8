// The growable byte buffer and JSON string escaping: every text the library
// builds, and every error message, is appended to a tw_buf.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/buf.hpp"
#include "platform/fail.hpp"

namespace {
constexpr size_t first_capacity = 64;
constexpr size_t top_bit = size_t{1} << (sizeof(size_t) * 8 - 1);
} // namespace

extern "C" TW_API int tw_buf_reserve(tw_buf *buf, size_t need) noexcept {
    if (buf->cap >= need) return 0;
    size_t cap = buf->cap ? buf->cap : first_capacity;
    while (cap < need) {
        if (cap & top_bit) {
            errno = ENOMEM;
            return -1;
        }
        cap *= 2;
    }
    char *data = static_cast<char *>(std::realloc(buf->data, cap));
    if (!data) return -1;
    buf->data = data;
    buf->cap = cap;
    return 0;
}

extern "C" TW_API int tw_buf_init(tw_buf *buf) noexcept {
    *buf = tw_buf{};
    if (tw_buf_reserve(buf, first_capacity) != 0) return -1;
    buf->data[0] = '\0';
    return 0;
}

extern "C" TW_API int tw_buf_add(tw_buf *buf, const void *bytes, size_t n) noexcept {
    if (n == 0) return 0;
    if (n > SIZE_MAX - 1 - buf->len) {
        errno = ENOMEM;
        return -1;
    }
    // The bytes may be the buffer's own; growing moves them, so they are
    // found again by their offset.
    const char *src = static_cast<const char *>(bytes);
    auto at = reinterpret_cast<uintptr_t>(src), base = reinterpret_cast<uintptr_t>(buf->data);
    bool own = buf->data && at >= base && at < base + buf->cap;
    if (tw_buf_reserve(buf, buf->len + n + 1) != 0) return -1;
    if (own) src = buf->data + (at - base);
    std::memmove(buf->data + buf->len, src, n);
    buf->len += n;
    buf->data[buf->len] = '\0';
    return 0;
}

extern "C" TW_API int tw_buf_puts(tw_buf *buf, const char *text) noexcept {
    return tw_buf_add(buf, text, std::strlen(text));
}

extern "C" TW_API int tw_buf_printf(tw_buf *buf, const char *format, ...) noexcept {
    va_list ap;
    va_start(ap, format);
    int rc = tw::add_formatted(buf, format, ap) ? 0 : -1;
    va_end(ap);
    return rc;
}

extern "C" TW_API void tw_buf_clear(tw_buf *buf) noexcept {
    buf->len = 0;
    if (buf->data) buf->data[0] = '\0';
}

extern "C" TW_API void tw_buf_free(tw_buf *buf) noexcept {
    if (!buf) return;
    std::free(buf->data);
    *buf = tw_buf{};
}

int tw::json_escape_bytes(tw_buf *buf, std::string_view bytes) noexcept {
    static const char hex[] = "0123456789abcdef";
    size_t run = 0; // bytes copied verbatim are appended in runs
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        if (tw_buf_add(buf, bytes.data() + run, i - run) != 0) return -1;
        char esc[6] = {'\\', 0, 0, 0, 0, 0};
        size_t n = 2;
        switch (c) {
        case '"': esc[1] = '"'; break;
        case '\\': esc[1] = '\\'; break;
        case '\n': esc[1] = 'n'; break;
        case '\r': esc[1] = 'r'; break;
        case '\t': esc[1] = 't'; break;
        default:
            esc[1] = 'u', esc[2] = '0', esc[3] = '0', esc[4] = hex[c >> 4], esc[5] = hex[c & 15];
            n = 6;
        }
        if (tw_buf_add(buf, esc, n) != 0) return -1;
        run = i + 1;
    }
    return tw_buf_add(buf, bytes.data() + run, bytes.size() - run);
}

void tw::append_json(tw_buf *out, std::string_view text) {
    if (json_escape_bytes(out, text) != 0) throw std::bad_alloc();
}

extern "C" TW_API int tw_json_escape(tw_buf *buf, const char *text) noexcept {
    return tw::json_escape_bytes(buf, text);
}
