// Piecewise line reading over one owned stdio stream.
#include "platform/lines.hpp"

#include <stdio.h>

namespace tw {

bool LineFile::open(const std::string &path) {
    file_.reset(std::fopen(path.c_str(), "re"));
    return static_cast<bool>(file_);
}

bool LineFile::adopt(Fd fd) {
    file_.reset(::fdopen(fd.get(), "r"));
    if (file_) fd.release();
    return static_cast<bool>(file_);
}

bool LineFile::next(std::string &piece, std::size_t buffer_size) {
    piece.clear();
    if (!file_ || buffer_size < 2) return false;
    std::FILE *f = file_.get();
    const std::size_t limit = buffer_size - 1;
    // Bytes gather in a small local block and join the piece a block at a
    // time: appending byte by byte dominated reading catalogues and transcripts.
    char block[512];
    std::size_t held = 0;
    while (piece.size() + held < limit) {
        int c = getc_unlocked(f);
        if (c == EOF) break;
        block[held++] = static_cast<char>(c);
        if (held == sizeof block) {
            piece.append(block, held);
            held = 0;
        }
        if (c == '\n') break;
    }
    piece.append(block, held);
    return !piece.empty();
}

bool LineFile::failed() const noexcept { return file_ && std::ferror(file_.get()); }

} // namespace tw
