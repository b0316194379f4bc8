// Reading at most a bound of bytes and cutting text at a line or character.
#include "bounded_text.hpp"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace front {

bool read_bounded(int fd, std::size_t most, std::string &text) {
    text.clear();
    char chunk[4096];
    while (text.size() <= most) {
        std::size_t want = std::min(sizeof chunk, most + 1 - text.size());
        ssize_t n = ::read(fd, chunk, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

std::size_t cut_point(std::string_view text, std::size_t most) {
    if (text.size() <= most) return text.size();
    if (most == 0) return 0;
    std::size_t lf = text.rfind('\n', most - 1);
    if (lf != std::string_view::npos) return lf + 1;
    // A byte 10xxxxxx continues the character before it.
    std::size_t at = most;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

} // namespace front
