// Escaping a text for the inside of a JSON string literal, into an mcp_buf.
#include "libmcp.h"

#include <cstdio>

extern "C" MCP_API void mcp_json_escape(mcp_buf *buf, const char *text) noexcept {
    if (!text) return;
    const char *run = text; // bytes copied unchanged are appended in runs
    const char *p = text;
    for (; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        const char *short_form = nullptr;
        switch (c) {
        case '"': short_form = "\\\""; break;
        case '\\': short_form = "\\\\"; break;
        case '\n': short_form = "\\n"; break;
        case '\r': short_form = "\\r"; break;
        case '\t': short_form = "\\t"; break;
        default:
            if (c >= 0x20) continue;
        }
        mcp_buf_add(buf, run, static_cast<size_t>(p - run));
        run = p + 1;
        if (short_form) {
            mcp_buf_puts(buf, short_form);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            mcp_buf_puts(buf, hex);
        }
    }
    if (p > run) mcp_buf_add(buf, run, static_cast<size_t>(p - run));
}
