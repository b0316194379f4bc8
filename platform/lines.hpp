// Reading a text file in pieces the way a fixed line buffer does: a piece
// ends after a line feed or when it fills the buffer, so a line longer than
// the buffer arrives as several pieces. Readers that count lines or cap line
// lengths rely on exactly this cut.
#pragma once

#include <cstddef>
#include <string>

#include "platform/fd.hpp"
#include "platform/file.hpp"

namespace tw {

class LineFile {
  public:
    // Opens path for reading; false with errno set on failure.
    bool open(const std::string &path);
    // Reads from fd, which it takes over, from the descriptor's current
    // offset; false with errno set (and fd closed) on failure.
    bool adopt(Fd fd);
    // Reads the next piece of at most buffer_size - 1 bytes (buffer_size
    // counts the terminating NUL of a C line buffer, as in fgets) into
    // piece, line feed included. False at the end of the file or on a read
    // error (see failed()).
    bool next(std::string &piece, std::size_t buffer_size);
    // True when a read error ended the file.
    bool failed() const noexcept;

  private:
    File file_;
};

} // namespace tw
