// Filling words into lines by the columns they take, escapes not counted,
// so painted words wrap like plain ones; and text cut at its line feeds.
#include "repl/fill.hpp"

namespace repl {
namespace {

bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// UTF-8 marks the second and later bytes of a character with the top bits 10, so counting the
// other bytes counts characters: "é" is C3 A9, and only C3 counts.
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

} // namespace

std::size_t columns_taken(std::string_view text) {
    std::size_t taken = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b') {
            // An escape sequence ends at its first letter.
            while (i + 1 < text.size() && !letter(text[i + 1])) ++i;
            // Lands on the closing letter, which the loop's own step then passes. In ESC "[2mhi"
            // the letter is "m", so only "hi" counts: two columns.
            ++i;
        } else if (!continuation_byte(text[i])) {
            ++taken;
        }
    }
    return taken;
}

// With width 10 and indent 2, "alpha" and "beta" share a line (5 + 1 + 4 = 10), while "gamma"
// starts the next one as "  gamma" with 7 columns used. A word is placed without a width check
// when it opens a line, so a long one sticks out whole.
std::vector<std::string> fill(const std::vector<std::string> &words, std::size_t width, std::size_t indent) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t used = 0; // the columns line takes
    for (const std::string &word : words) {
        std::size_t taken = columns_taken(word);
        if (!line.empty() && used + 1 + taken <= width) {
            line += ' ' + word;
            used += 1 + taken;
            continue;
        }
        if (!line.empty()) lines.push_back(line);
        // The finished line was pushed just above, so an empty list here means the first line,
        // which gets no indent.
        std::size_t lead = lines.empty() ? 0 : indent;
        line = std::string(lead, ' ') + word;
        used = lead + taken;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    // Only blanks separate words, and a run of them yields no empty word; tabs and line feeds stay
    // inside words.
    for (std::size_t start = text.find_first_not_of(' '); start != std::string_view::npos;) {
        std::size_t end = text.find(' ', start);
        words.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        start = end == std::string_view::npos ? end : text.find_first_not_of(' ', end);
    }
    return words;
}

} // namespace repl
