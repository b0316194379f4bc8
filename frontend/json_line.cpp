// Writing the members of one JSON object.
#include "json_line.hpp"

#include <cstdio>

#include "platform/json_text.hpp"

namespace front {

// A string_view need not end in a NUL, so the text is copied into a std::string before c_str() is
// taken.
std::string json_quoted(std::string_view text) { return tw::json_string(std::string(text).c_str()); }

void JsonLine::name(const char *member) {
    // text_ starts as "{", so a size above 1 means a member is already there: {"a":1 grows to
    // {"a":1,"b":2 and only close() adds the brace.
    if (text_.size() > 1) text_ += ',';
    text_ += json_quoted(member) + ':';
}

JsonLine &JsonLine::text(const char *member, std::string_view value) { return raw(member, json_quoted(value)); }

JsonLine &JsonLine::text_or_null(const char *member, const std::optional<std::string> &value) {
    return raw(member, value ? json_quoted(*value) : "null");
}

JsonLine &JsonLine::number(const char *member, long long value) { return raw(member, std::to_string(value)); }

JsonLine &JsonLine::real(const char *member, double value) {
    char shown[32];
    // Six significant digits are kept, so 0.0123456789 is written as 0.0123457; 32 bytes are ample
    // for this format.
    std::snprintf(shown, sizeof shown, "%.6g", value);
    return raw(member, shown);
}

JsonLine &JsonLine::boolean(const char *member, bool value) { return raw(member, value ? "true" : "false"); }

JsonLine &JsonLine::raw(const char *member, std::string_view value) {
    name(member);
    text_ += value;
    return *this;
}

} // namespace front
