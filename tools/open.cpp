// How the file tools open a path: only a regular file, never blocking (a
// FIFO or a device is refused before it is opened, and the open itself does
// not wait), and never through a descriptor link of /proc, which would hand
// a tool this process's own pipes, sockets and open files.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/fail.hpp"
#include "tools/files.hpp"

namespace tw {
namespace {

std::atomic<bool> have_openat2{true};

// open() that refuses to resolve descriptor links (/proc/self/fd/N,
// /dev/stdin and the like). Where openat2 is missing (old kernels, some
// sandboxes and emulators) a plain open is used: the checks around it still
// keep pipes and devices out.
int open_without_descriptor_links(const char *path, int flags) {
    if (have_openat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<unsigned long long>(flags);
        how.resolve = RESOLVE_NO_MAGICLINKS;
        long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
        if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
        have_openat2.store(false, std::memory_order_relaxed);
    }
    return ::open(path, flags);
}

enum class Refusal { System, NotRegular, DescriptorLink };

// Appends the message for a path that cannot be opened and returns the empty
// Fd, leaving errno at err (EINVAL for the refusals of this file).
Fd refuse(const char *path, Refusal why, int err, tw_buf *out) {
    switch (why) {
    case Refusal::System: appendf(out, "error: %s: %s", path, std::strerror(err)); break;
    case Refusal::NotRegular: appendf(out, "error: %s is not a regular file", path); break;
    case Refusal::DescriptorLink: appendf(out, "error: %s leads through a descriptor link in /proc", path); break;
    }
    errno = why == Refusal::System ? err : EINVAL;
    return Fd();
}

} // namespace

Fd open_regular(const char *path, int flags, tw_buf *out, struct stat *opened) {
    struct stat st;
    if (::stat(path, &st) != 0) return refuse(path, Refusal::System, errno, out);
    if (!S_ISREG(st.st_mode)) return refuse(path, Refusal::NotRegular, 0, out);
    return open_seen_regular(path, flags, opened ? *opened : st, out);
}

Fd open_seen_regular(const char *path, int flags, struct stat &st, tw_buf *out) {
    const int extra = (flags & O_PATH) ? O_CLOEXEC : O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    Fd fd(open_without_descriptor_links(path, flags | extra));
    // The path resolved a moment ago, so a loop now is a descriptor link.
    if (!fd) return refuse(path, errno == ELOOP ? Refusal::DescriptorLink : Refusal::System, errno, out);
    // What was opened may not be what was looked at.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse(path, Refusal::NotRegular, 0, out);
    return fd;
}

} // namespace tw
