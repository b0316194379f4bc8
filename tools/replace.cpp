// Replacing a file's contents for write and edit. Where the file's identity
// allows, the new bytes go to a temporary file in the target's directory,
// are flushed to disk and renamed over the target, so a full disk, a failed
// write or a crash leaves either the old file or the new one. Where a rename
// would make a different file of it (other hard links, a bind mount, a
// folder the user cannot write, an owner or ACL the new file cannot take),
// the file is truncated and written in place instead.
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/fail.hpp"
#include "platform/fd.hpp"
#include "platform/owned_buf.hpp"
#include "platform/tempfile.hpp"
#include "tools/files.hpp"
#include "tools/temporary_names.hpp"

namespace tw {
namespace {

constexpr int link_hops = 40; // as the kernel's own limit

// The file path finally names once symbolic links are followed; it need not
// exist yet (a dangling link is written through to create its target).
bool resolve_links(const std::string &path, std::string &target) {
    target = path;
    for (int hop = 0; hop < link_hops; ++hop) {
        struct stat st;
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        char link[PATH_MAX];
        ssize_t n = ::readlink(target.c_str(), link, sizeof link);
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) == sizeof link) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::string next(link, static_cast<std::size_t>(n));
        target = next[0] == '/' ? next : dir_of(target) + "/" + next;
    }
    errno = ELOOP;
    return false;
}

bool open_error(tw_buf *out, const char *path, int err) {
    appendf(out, "error: %s: %s", path, std::strerror(err));
    return false;
}

bool write_error(tw_buf *out, int err) {
    appendf(out, "error: short write: %s", std::strerror(err ? err : EIO));
    return false;
}

// Whether a new file renamed over old would still be the same file to
// everyone else: only one name, and no access list the rename would drop.
// The owner, the folder and the mount show themselves when the rename is
// tried.
bool renaming_keeps_identity(const std::string &target, const struct stat &old) {
    if (old.st_nlink != 1) return false;
    return ::getxattr(target.c_str(), "system.posix_acl_access", nullptr, 0) <= 0;
}

// The failures that say the rename cannot be made, not that writing failed.
bool cannot_rename(int err) { return err == EACCES || err == EPERM || err == EBUSY || err == EXDEV; }

enum class Renamed { Done, Failed, Cannot };

Renamed replace_by_rename(const std::string &target, const struct stat *old, std::string_view data,
                          const char *path, tw_buf *out) {
    const std::string dir = dir_of(target);
    TempFile temp;
    // An existing file's contents stay private until its own bits are set;
    // a new file gets the process's default permissions.
    if (!temp.create_in(dir, temporary_prefix(target), old ? 0600 : 0666)) {
        if (old && cannot_rename(errno)) return Renamed::Cannot;
        open_error(out, path, errno);
        return Renamed::Failed;
    }
    // Held until the rename is done: a later write removes only temporary
    // files nobody holds (see remove_orphans).
    ::flock(temp.fd(), LOCK_EX | LOCK_NB);
    if (old && (::fchown(temp.fd(), old->st_uid, old->st_gid) != 0 || ::fchmod(temp.fd(), old->st_mode & 07777) != 0))
        return Renamed::Cannot;
    errno = 0;
    if (!temp.write(data) || ::fsync(temp.fd()) != 0) {
        write_error(out, errno);
        return Renamed::Failed;
    }
    if (::rename(temp.path().c_str(), target.c_str()) != 0) {
        if (old && cannot_rename(errno)) return Renamed::Cannot;
        open_error(out, path, errno);
        return Renamed::Failed;
    }
    temp.keep();
    temp.close();
    // Make the rename itself survive a crash.
    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd) ::fsync(dir_fd.get());
    return Renamed::Done;
}

// Truncates the file and writes data into it: the file stays the one it
// was, and a failure part way leaves it damaged.
bool write_in_place(const char *path, std::string_view data, tw_buf *out) {
    Fd fd = open_regular(path, O_WRONLY, out);
    if (!fd) return false;
    if (::ftruncate(fd.get(), 0) != 0) return open_error(out, path, errno);
    errno = 0;
    if (!write_all(fd.get(), data.data(), data.size()) || ::fsync(fd.get()) != 0) return write_error(out, errno);
    return true;
}

} // namespace

bool replace_file(const char *path, std::string_view data, tw_buf *out) {
    OwnedBuf refusal;
    Fd probe = open_regular(path, O_PATH, refusal.get());
    if (!probe && errno != ENOENT) {
        append(out, refusal.view());
        return false;
    }
    std::string target;
    if (!resolve_links(path, target)) return open_error(out, path, errno);
    struct stat old {};
    const bool exists = probe && ::fstat(probe.get(), &old) == 0;
    // The rename would get past a file's own write protection; refuse as
    // opening it for writing would.
    if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return open_error(out, path, errno);

    remove_orphans(target);
    struct stat named {};
    const bool same_file = exists && ::stat(target.c_str(), &named) == 0 && named.st_dev == old.st_dev &&
                           named.st_ino == old.st_ino;
    if (exists && (!same_file || !renaming_keeps_identity(target, old))) return write_in_place(path, data, out);
    switch (replace_by_rename(target, exists ? &old : nullptr, data, path, out)) {
    case Renamed::Done: return true;
    case Renamed::Failed: return false;
    case Renamed::Cannot: break;
    }
    return write_in_place(path, data, out);
}

} // namespace tw
