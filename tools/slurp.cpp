// Reading a whole file for write, edit and search, refusing files above the
// limit the tools work within.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "platform/fail.hpp"
#include "tools/builtin.hpp"
#include "tools/files.hpp"

namespace tw {
namespace {
constexpr std::size_t growth = 65536; // room added when a file holds more than its status said
}

bool read_within_limit(int fd, std::size_t size, tw_buf *text) {
    const std::size_t start = text->len;
    // Room for the whole file as its status says, one byte more to see its
    // end, and the zero byte a tw_buf keeps after its text.
    std::size_t want = std::min(size, file_limit) + 2;
    for (;;) {
        if (text->cap - text->len < want && tw_buf_reserve(text, text->len + want) != 0) throw std::bad_alloc();
        const std::size_t asked = text->cap - text->len - 1;
        ssize_t n = ::read(fd, text->data + text->len, asked);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        text->len += static_cast<std::size_t>(n);
        text->data[text->len] = '\0';
        if (text->len - start > file_limit) return false;
        // A short read that brings the file to its size is its end: the
        // read that would return nothing is spared.
        if (static_cast<std::size_t>(n) < asked && text->len - start == size && size > 0) return true;
        want = growth;
    }
}

Slurped slurp(const char *path, tw_buf *text, tw_buf *out) {
    struct stat st;
    Fd fd = open_regular(path, O_RDONLY, out, &st);
    if (!fd) return errno == ENOENT ? Slurped::Missing : Slurped::Failed;
    if (!read_within_limit(fd.get(), static_cast<std::size_t>(st.st_size), text)) {
        appendf(out, "error: %s is larger than %d bytes", path, static_cast<int>(file_limit));
        return Slurped::Failed;
    }
    return Slurped::Whole;
}

} // namespace tw
