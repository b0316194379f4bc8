// Reading a whole file for write, edit and search, refusing files above the
// limit the tools work within.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "platform/fail.hpp"
#include "tools/builtin.hpp"
#include "tools/files.hpp"

namespace tw {
namespace {
constexpr std::size_t chunk_size = 4096;
}

bool read_within_limit(int fd, tw_buf *text) {
    char chunk[chunk_size];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        if (text->len + static_cast<std::size_t>(n) > file_limit) return false;
        append(text, {chunk, static_cast<std::size_t>(n)});
    }
}

Slurped slurp(const char *path, tw_buf *text, tw_buf *out) {
    Fd fd = open_regular(path, O_RDONLY, out);
    if (!fd) return errno == ENOENT ? Slurped::Missing : Slurped::Failed;
    if (!read_within_limit(fd.get(), text)) {
        appendf(out, "error: %s is larger than %d bytes", path, static_cast<int>(file_limit));
        return Slurped::Failed;
    }
    return Slurped::Whole;
}

} // namespace tw
