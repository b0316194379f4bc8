// Escaping a text for the inside of a JSON string literal, into an mcp_buf.
#include "libmcp.h"
#include "libmcp/utf8.hpp"

#include <cstring>

extern "C" MCP_API void mcp_json_escape(mcp_buf *buf, const char *text) noexcept {
    if (!text) return;
    mcp::put_text<true>(std::string_view(text, std::strlen(text)), [buf](const char *bytes, std::size_t n) {
        mcp_buf_add(buf, bytes, n);
        return true;
    });
}
