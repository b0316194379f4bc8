// Text taken in from outside the program within a bound: read no further
// than the bound needs, and cut where neither a line nor a character breaks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace front {

// Reads fd until end of file or until more than most bytes are in hand, so
// text.size() > most says there was more. False (errno set) on a read error.
bool read_bounded(int fd, std::size_t most, std::string &text);

// The length of the longest head of text of at most most bytes that ends
// after a line feed, or, when the first most bytes hold none, that ends
// between two UTF-8 characters.
std::size_t cut_point(std::string_view text, std::size_t most);

} // namespace front
