// Cutting texts to one line for the terminal.
#include "one_line.hpp"

#include "platform/visible.hpp"

namespace front {

std::string one_line(std::string_view text, std::size_t max) {
    std::string blanked;
    for (char c : text) blanked += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    std::string out = tw::visible(blanked, tw::LineFeeds::Show);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (out.size() <= max) return out;
    std::size_t cut = max > 3 ? max - 3 : 0;
    // Step back over UTF-8 continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    return out.substr(0, cut) + "...";
}

} // namespace front
