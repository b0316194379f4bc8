// Filling catalogue texts without printf, and cutting texts to one line.
#include "repl/text.hpp"

#include <vector>

#include "tarnwick.h"

namespace repl {
namespace {

// Length of the conversion at the start of spec (just after "%"), or 0.
std::size_t conversion_length(std::string_view spec) {
    for (std::string_view c : {"zu", "ld", "lu", "s", "d", "u"})
        if (spec.substr(0, c.size()) == c) return c.size();
    return 0;
}

} // namespace

std::string say(const char *key, std::initializer_list<std::string_view> args) {
    std::string_view format = tw_t(key);
    std::vector<std::string_view> values(args);
    std::size_t next = 0;
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 == format.size()) {
            out += format[i];
            continue;
        }
        if (format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        std::size_t n = conversion_length(format.substr(i + 1));
        if (n == 0) {
            out += '%';
            continue;
        }
        if (next < values.size()) out += values[next];
        ++next;
        i += n;
    }
    return out;
}

std::string one_line(std::string_view text, std::size_t max) {
    std::string out;
    for (char c : text) out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (out.size() <= max) return out;
    std::size_t cut = max > 3 ? max - 3 : 0;
    // Step back over UTF-8 continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    return out.substr(0, cut) + "...";
}

} // namespace repl
