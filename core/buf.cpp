// The growable byte buffer and JSON string escaping: every text the library
// builds, and every error message, is appended to a tw_buf.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/buf.hpp"
#include "libmcp/utf8.hpp"
#include "platform/fail.hpp"

namespace {
// Keeps text in a heap block that grows by doubling and is NUL-terminated after each append, so
// data reads as a C string while len holds the true length. tw_buf_puts and the JSON and UTF-8
// writers end in tw_buf_add, which asks tw_buf_reserve for room for the new bytes and the NUL.
// Those C functions report failure as -1, which append_json and append_utf8 turn into
// std::bad_alloc.
constexpr size_t first_capacity = 64;
constexpr size_t top_bit = size_t{1} << (sizeof(size_t) * 8 - 1);
} // namespace

extern "C" TW_API int tw_buf_reserve(tw_buf *buf, size_t need) noexcept {
    if (buf->cap >= need) return 0;
    // A zeroed buffer has no capacity to double, so it starts from 64: a need of 200 goes 64, 128,
    // 256.
    size_t cap = buf->cap ? buf->cap : first_capacity;
    while (cap < need) {
        // With the top bit set, doubling would wrap to 0 and the loop would never end.
        if (cap & top_bit) {
            errno = ENOMEM;
            return -1;
        }
        cap *= 2;
    }
    // The result is held apart from buf->data because a failed realloc leaves the old block valid
    // and still owned by buf.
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
    // Written as a subtraction so the check itself cannot wrap; past it, len + n + 1 fits in a
    // size_t.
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
    // The block and its capacity are kept, so refilling the buffer need not allocate.
    if (buf->data) buf->data[0] = '\0';
}

extern "C" TW_API void tw_buf_free(tw_buf *buf) noexcept {
    if (!buf) return;
    std::free(buf->data);
    *buf = tw_buf{};
}

namespace {
// The sink of mcp::put_text that appends to buf.
auto adding_to(tw_buf *buf) {
    return [buf](const char *bytes, size_t n) { return tw_buf_add(buf, bytes, n) == 0; };
}
} // namespace

int tw::json_escape_bytes(tw_buf *buf, std::string_view bytes) noexcept {
    return mcp::put_text<true>(bytes, adding_to(buf)) ? 0 : -1;
}

void tw::append_json(tw_buf *out, std::string_view text) {
    if (json_escape_bytes(out, text) != 0) throw std::bad_alloc();
}

void tw::append_utf8(tw_buf *out, std::string_view text) {
    if (!mcp::put_text<false>(text, adding_to(out))) throw std::bad_alloc();
}

extern "C" TW_API int tw_json_escape(tw_buf *buf, const char *text) noexcept {
    return tw::json_escape_bytes(buf, text);
}
