// Writing a parsed tree back as JSON text, member by member.
#include "platform/json_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace tw {
namespace {

// A zero byte would end the escaper's text: each one is written as \u0000
// between the escaped pieces around it, so a tool gets every byte sent.
void append_string(std::string &out, std::string_view text) {
    out += '"';
    for (;;) {
        std::size_t zero = text.find('\0');
        std::string piece(text.substr(0, zero));
        mcp_buf escaped;
        mcp_buf_init(&escaped);
        mcp_json_escape(&escaped, piece.c_str());
        if (escaped.data) out.append(escaped.data, escaped.length);
        mcp_buf_free(&escaped);
        if (zero == std::string_view::npos) break;
        out += "\\u0000";
        text.remove_prefix(zero + 1);
    }
    out += '"';
}

void append_number(std::string &out, double n) {
    // No JSON form for infinities: an overflowing literal reads back as one.
    if (std::isinf(n)) {
        out += n > 0 ? "1e999" : "-1e999";
        return;
    }
    if (std::isnan(n)) {
        out += "null";
        return;
    }
    char text[32];
    auto end = std::to_chars(text, text + sizeof text, n).ptr;
    out.append(text, end);
}

void append_json(std::string &out, const mcp_json *v) {
    switch (v->kind) {
    case MCP_BOOL: out += v->boolean ? "true" : "false"; break;
    case MCP_NUMBER: append_number(out, v->number); break;
    case MCP_STRING: append_string(out, {v->text, v->count}); break;
    case MCP_ARRAY:
    case MCP_OBJECT: {
        bool object = v->kind == MCP_OBJECT;
        out += object ? '{' : '[';
        for (std::size_t i = 0; i < v->count; ++i) {
            if (i) out += ',';
            if (object) {
                append_string(out, v->keys[i]);
                out += ':';
            }
            append_json(out, v->elements[i]);
        }
        out += object ? '}' : ']';
        break;
    }
    default: out += "null"; break;
    }
}

} // namespace

std::string json_text(const mcp_json *value) {
    std::string out;
    if (value) append_json(out, value);
    else out = "null";
    return out;
}

std::string json_string(const char *text) {
    std::string out;
    append_string(out, text);
    return out;
}

} // namespace tw
