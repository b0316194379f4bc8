// Piecewise line reading over one owned stdio stream.
#include "platform/lines.hpp"

namespace tw {

bool LineFile::open(const std::string &path) {
    file_.reset(std::fopen(path.c_str(), "re"));
    return file_ != nullptr;
}

bool LineFile::next(std::string &piece, std::size_t buffer_size) {
    piece.clear();
    if (!file_ || buffer_size < 2) return false;
    std::FILE *f = file_.get();
    while (piece.size() < buffer_size - 1) {
        int c = getc_unlocked(f);
        if (c == EOF) break;
        piece.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return !piece.empty();
}

bool LineFile::failed() const noexcept { return file_ && std::ferror(file_.get()); }

} // namespace tw
