// Catalogue lookups for the front-end, and the check that lets a translated
// text act as a printf format only when it matches the English one.
#include "translate.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tarnwick.h"

namespace front {
namespace {

// Skips characters of set at format[at...]; returns the new position.
std::size_t skip(std::string_view format, std::size_t at, const char *set) {
    while (at < format.size() && std::strchr(set, format[at])) ++at;
    return at;
}

// Skips a length modifier (hh, h, ll, l, L, j, z, t) at format[at...].
std::size_t skip_length(std::string_view format, std::size_t at) {
    for (std::string_view m : {"hh", "ll", "h", "l", "L", "j", "z", "t"})
        if (format.substr(at, m.size()) == m) return at + m.size();
    return at;
}

// The format filled with the arguments; empty on an encoding error.
__attribute__((format(printf, 1, 0))) std::string vformat(const char *format, va_list args) {
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), format, again);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(again);
    return out;
}

} // namespace

std::optional<std::vector<std::string_view>> conversions(std::string_view format) {
    std::vector<std::string_view> found;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        if (i + 1 < format.size() && format[i + 1] == '%') {
            ++i;
            continue;
        }
        std::size_t at = skip(format, i + 1, "-+ #0");
        at = skip(format, at, "0123456789*");
        if (at < format.size() && format[at] == '.') at = skip(format, at + 1, "0123456789*");
        at = skip_length(format, at);
        if (at >= format.size() || !std::strchr("diouxXeEfFgGaAcspn", format[at])) return std::nullopt;
        found.push_back(format.substr(i, at + 1 - i));
        i = at;
    }
    return found;
}

const char *tr(const char *key, const char *english) { return tw_td(key, english); }

const char *tr_format(const char *key, const char *english) {
    const char *text = tw_td(key, english);
    if (text == english) return english;
    auto wanted = conversions(english);
    auto offered = conversions(text);
    return wanted && offered && *wanted == *offered ? text : english;
}

std::string trf(const char *key, const char *english, ...) {
    va_list args;
    va_start(args, english);
    std::string out = vformat(tr_format(key, english), args);
    va_end(args);
    return out;
}

} // namespace front
