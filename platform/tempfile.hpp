// A private temporary file (mode 0600, under TMPDIR or /tmp), removed when
// its owner goes out of scope on every path: success, failure, cancellation.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/fd.hpp"

namespace tw {

class TempFile {
  public:
    TempFile() = default;
    TempFile(TempFile &&other) noexcept;
    TempFile &operator=(TempFile &&other) noexcept;
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile() { remove(); }

    // Creates "<dir>/<prefix>XXXXXX" with mkostemp (0600, close-on-exec),
    // where dir is TMPDIR when set and not empty, else /tmp. False with
    // errno set on failure.
    bool create(std::string_view prefix);
    // Creates "<dir>/<prefix>XXXXXX" in the given directory.
    bool create_in(std::string_view dir, std::string_view prefix);
    // Creates "<dir>/<prefix>" plus six random characters with the given
    // mode, less the process umask, instead of 0600 (a file that is to
    // replace another, or to be a new file, with ordinary permissions).
    bool create_in(std::string_view dir, std::string_view prefix, mode_t mode);

    const std::string &path() const noexcept { return path_; }
    int fd() const noexcept { return fd_.get(); }
    // Writes all of data at the current offset; false on failure.
    bool write(std::string_view data) noexcept;
    // Closes the descriptor, keeping the file.
    void close() noexcept { fd_.reset(); }
    // Gives up ownership: the file stays on disk (for example after a
    // rename moved it into place).
    void keep() noexcept { path_.clear(); }
    // Closes and unlinks now.
    void remove() noexcept;

  private:
    std::string path_;
    Fd fd_;
};

// The directory for temporary files: TMPDIR when set and not empty, else /tmp.
std::string temp_dir();

} // namespace tw
