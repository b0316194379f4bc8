// Replacing a file's contents for write and edit. The new bytes go to a
// temporary file in the target's directory, are flushed to disk and renamed
// over the target, so a full disk, a failed write or a crash leaves either
// the old file or the new one, never a truncated mix.
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fail.hpp"
#include "platform/fd.hpp"
#include "platform/owned_buf.hpp"
#include "platform/tempfile.hpp"
#include "tools/files.hpp"

namespace tw {
namespace {

constexpr int link_hops = 40;              // as the kernel's own limit
constexpr std::size_t name_in_prefix = 200; // keeps the temporary name short enough

std::string dir_of(const std::string &path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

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

bool open_error(tw_buf *out, const char *path) {
    appendf(out, "error: %s: %s", path, std::strerror(errno));
    return false;
}

bool write_error(tw_buf *out, int err) {
    appendf(out, "error: short write: %s", std::strerror(err ? err : EIO));
    return false;
}

} // namespace

bool replace_file(const char *path, std::string_view data, tw_buf *out) {
    // Only a regular file is replaced, and never one reached through a
    // descriptor link: those are this process's own pipes and files.
    OwnedBuf refusal;
    Fd probe = open_regular(path, O_PATH, refusal.get());
    if (!probe && errno != ENOENT) {
        append(out, refusal.view());
        return false;
    }
    std::string target;
    if (!resolve_links(path, target)) return open_error(out, path);
    struct stat old;
    bool exists = probe && ::fstat(probe.get(), &old) == 0;
    // The rename would get past a file's own write protection; refuse as
    // opening it for writing would.
    if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return open_error(out, path);

    const std::string dir = dir_of(target);
    TempFile temp;
    // An existing file's contents stay private until its own bits are set;
    // a new file gets the process's default permissions.
    if (!temp.create_in(dir, "." + base_of(target).substr(0, name_in_prefix) + ".", exists ? 0600 : 0666))
        return open_error(out, path);
    if (exists) {
        // Giving the file back to its owner only works for a privileged
        // process; anyone else already owns what they may replace.
        if (::fchown(temp.fd(), old.st_uid, old.st_gid) != 0) errno = 0;
        if (::fchmod(temp.fd(), old.st_mode & 07777) != 0) return open_error(out, path);
    }
    errno = 0;
    if (!temp.write(data)) return write_error(out, errno);
    if (::fsync(temp.fd()) != 0) return write_error(out, errno);
    temp.close();
    if (::rename(temp.path().c_str(), target.c_str()) != 0) return open_error(out, path);
    temp.keep();

    // Make the rename itself survive a crash.
    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd) ::fsync(dir_fd.get());
    return true;
}

} // namespace tw
