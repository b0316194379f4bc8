// libmcp's growable byte buffer: capacity doubles from 256, data stays
// zero-terminated after every append, exhausted memory ends the process.
#include "libmcp.h"
#include "libmcp/oom.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Every append ends in mcp_buf_add, which makes room through grow, copies the bytes and writes the
// terminator; the text and printf forms only work out what to hand it. A buffer must go through
// mcp_buf_init before its first append, and mcp_buf_free returns it to that empty state.
constexpr std::size_t first_capacity = 256;
constexpr std::size_t printf_area = 512;

void grow(mcp_buf *buf, std::size_t need) noexcept {
    std::size_t cap = buf->capacity ? buf->capacity : first_capacity;
    // A need of 1000 takes 256 to 512, then 1024. Without the check, cap would wrap to 0 and the
    // loop never end.
    while (cap < need) {
        if (cap > SIZE_MAX / 2) mcp::out_of_memory();
        cap *= 2;
    }
    char *data = static_cast<char *>(std::realloc(buf->data, cap));
    if (!data) mcp::out_of_memory();
    buf->data = data;
    buf->capacity = cap;
}

} // namespace

extern "C" MCP_API void mcp_buf_init(mcp_buf *buf) noexcept {
    buf->data = nullptr;
    buf->length = 0;
    buf->capacity = 0;
}

extern "C" MCP_API void mcp_buf_add(mcp_buf *buf, const void *bytes, size_t n) noexcept {
    // Keeps the sum below from wrapping to a small need, after which the copy would overrun the
    // block.
    if (n > SIZE_MAX - 1 - buf->length) mcp::out_of_memory();
    std::size_t need = buf->length + n + 1;
    if (need > buf->capacity) grow(buf, need);
    if (n) std::memcpy(buf->data + buf->length, bytes, n);
    buf->length += n;
    buf->data[buf->length] = '\0';
}

extern "C" MCP_API void mcp_buf_puts(mcp_buf *buf, const char *text) noexcept {
    mcp_buf_add(buf, text, std::strlen(text));
}

extern "C" MCP_API void mcp_buf_printf(mcp_buf *buf, const char *format, ...) noexcept {
    char area[printf_area];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_copy(again, args);
    int n = std::vsnprintf(area, sizeof area, format, args);
    va_end(args);
    // n excludes the terminator, so 511 bytes still fit the area.
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof area) {
        mcp_buf_add(buf, area, static_cast<std::size_t>(n));
    } else if (n >= 0) {
        std::size_t size = static_cast<std::size_t>(n) + 1;
        if (char *big = static_cast<char *>(std::malloc(size))) {
            std::vsnprintf(big, size, format, again);
            mcp_buf_add(buf, big, static_cast<std::size_t>(n));
            std::free(big);
        }
    }
    va_end(again);
}

extern "C" MCP_API void mcp_buf_free(mcp_buf *buf) noexcept {
    if (!buf) return;
    std::free(buf->data);
    mcp_buf_init(buf);
}
