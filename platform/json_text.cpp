// Parsed JSON written back as text: what a tree read from one peer becomes
// when it is handed on to another (tool arguments, schemas, results).
#include <charconv>
#include <cmath>

#include "platform/json.hpp"

namespace tw {
namespace {

void append_string(std::string &out, const char *text) {
    mcp_buf escaped;
    mcp_buf_init(&escaped);
    mcp_json_escape(&escaped, text);
    out += '"';
    if (escaped.data) out.append(escaped.data, escaped.length);
    out += '"';
    mcp_buf_free(&escaped);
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

void append_value(std::string &out, const mcp_json *v) {
    switch (v->kind) {
    case MCP_BOOL: out += v->boolean ? "true" : "false"; break;
    case MCP_NUMBER: append_number(out, v->number); break;
    case MCP_STRING: append_string(out, v->text); break;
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
            append_value(out, v->elements[i]);
        }
        out += object ? '}' : ']';
        break;
    }
    default: out += "null"; break;
    }
}

} // namespace

std::string json_string(const char *text) {
    std::string out;
    append_string(out, text);
    return out;
}

std::string json_text(const mcp_json *value) {
    std::string out;
    if (value) append_value(out, value);
    else out = "null";
    return out;
}

} // namespace tw
