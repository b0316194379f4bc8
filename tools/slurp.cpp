// Reading a whole file for write and edit, refusing files above the limit
// the tools work within.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/fail.hpp"
#include "platform/fd.hpp"
#include "tools/builtin.hpp"
#include "tools/files.hpp"

namespace tw {
namespace {
constexpr std::size_t chunk_size = 4096;
}

bool slurp(const char *path, tw_buf *text, tw_buf *out, OpenFailure open_failure) {
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (open_failure == OpenFailure::Report) appendf(out, "error: %s: %s", path, std::strerror(errno));
        return false;
    }
    char chunk[chunk_size];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (text->len + static_cast<std::size_t>(n) > file_limit) {
            appendf(out, "error: %s is larger than %d bytes", path, static_cast<int>(file_limit));
            return false;
        }
        append(text, {chunk, static_cast<std::size_t>(n)});
    }
    return true;
}

} // namespace tw
