// Reading a built-in tool's arguments text once, and refusing what cannot be
// read without guessing.
#include "tools/arguments.hpp"

#include <algorithm>

#include "platform/fail.hpp"

namespace tw {
namespace {

// How much of a text that is not valid JSON the refusal quotes.
constexpr std::size_t quoted_bytes = 60;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The start of text on one line, cut at a character boundary.
std::string quote_start(std::string_view text) {
    std::size_t end = std::min({text.size(), quoted_bytes, text.find_first_of("\r\n")});
    while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    std::string quoted(text.substr(0, end));
    if (end < text.size()) quoted += "...";
    return quoted;
}

} // namespace

Arguments::Arguments(const char *text) {
    if (!text || !*text) return;
    const char *start = text;
    while (is_space(*start)) ++start;
    if (*start != '{') {
        text_ = text;
        return;
    }
    tree_.reset(mcp_parse(start));
    if (!tree_) problem_ = "error: arguments are not valid JSON: " + quote_start(start);
}

std::optional<std::string_view> Arguments::bytes(const char *key) const {
    if (text_) return std::string_view(text_);
    const mcp_json *value = member(key);
    if (!value || value->kind != MCP_STRING) return std::nullopt;
    return std::string_view(value->text, value->count);
}

const char *Arguments::text(const char *key) {
    std::optional<std::string_view> value = bytes(key);
    if (!value) return nullptr;
    if (value->find('\0') != std::string_view::npos) {
        if (problem_.empty()) problem_ = std::string("error: '") + key + "' holds a zero byte";
        return nullptr;
    }
    return value->data();
}

bool Arguments::refused(tw_buf *out) const {
    if (problem_.empty()) return false;
    append(out, problem_);
    return true;
}

} // namespace tw
