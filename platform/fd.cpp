// File descriptor ownership and the one full-write loop.
#include "platform/fd.hpp"

#include <cerrno>
#include <cstddef>
#include <unistd.h>

namespace tw {

// Closes owned descriptors and writes whole buffers; reset takes fd over without duplicating it.
void Fd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

bool write_all(int fd, const void *data, std::size_t n) noexcept {
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        // After a short write the loop resumes behind it: 4 of 10 bytes taken leaves 6.
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

} // namespace tw
