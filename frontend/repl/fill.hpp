// Lists at the terminal (palettes, commands, help texts): words filled into
// lines that fit its width, broken only between words.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace repl {

// The columns text takes on a terminal: an escape sequence none, every
// other character (a UTF-8 sequence whole) one.
std::size_t columns_taken(std::string_view text);

// The words in order, one blank between two, in lines of at most width
// columns; each line after the first starts with indent blanks. A word too
// wide for a line gets one of its own.
std::vector<std::string> fill(const std::vector<std::string> &words, std::size_t width, std::size_t indent);

// What stands between the blanks of text.
std::vector<std::string> words_of(std::string_view text);

} // namespace repl
