// Text into the lines the terminal shows: lists (palettes, commands, help
// texts) filled to its width and broken only between words, and text with
// line feeds cut into its lines.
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

// The lines of text without their line feeds; none for empty text, and
// none after a last line feed.
std::vector<std::string_view> lines_of(std::string_view text);

// What stands between the blanks of text.
std::vector<std::string> words_of(std::string_view text);

} // namespace repl
