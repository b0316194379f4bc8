// One file's part of a search: its hit lines as the search tool shows them,
// found in the file's bytes at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick.h"
#include "tools/literal.hpp"

namespace tw {

// Lines are matched in pieces as a line reader with a 2048-byte area yields
// them: a line with its line feed, or 2047 bytes of a longer one.
constexpr std::size_t piece_max = 2047;

struct FileHits {
    std::string lines;             // "path: piece" for each hit, a line each
    std::vector<std::size_t> ends; // where each hit's line ends in lines
    bool too_large = false;        // not searched: larger than the tools' file limit
};

// Appends to hits, for each piece of bytes holding the literal and up to
// most of them, the line "path: piece", the piece shown up to its first
// zero byte (which also ends it for matching), a line feed added where
// the piece has none.
void collect_hits(const char *path, std::string_view bytes, const Literal &literal, std::size_t most,
                  FileHits &hits);

// Reads the regular file at path whole into buffer (its earlier contents
// dropped) and collects up to most hits. A file that cannot be opened or
// read yields none; one larger than the file limit is marked too large.
void search_file(const char *path, const Literal &literal, std::size_t most, tw_buf *buffer, FileHits &hits);

} // namespace tw
