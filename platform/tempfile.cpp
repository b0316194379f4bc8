// Private temporary files with guaranteed removal.
#include "platform/tempfile.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tw {

std::string temp_dir() {
    const char *dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

// Emptying other.path_ hands over the duty to unlink: the destructor of other then finds no path
// and leaves the file alone.
TempFile::TempFile(TempFile &&other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

TempFile &TempFile::operator=(TempFile &&other) noexcept {
    // Moving onto itself must do nothing, since remove() would delete the very file being kept.
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        fd_ = std::move(other.fd_);
    }
    return *this;
}

bool TempFile::create(std::string_view prefix) { return create_in(temp_dir(), prefix); }

bool TempFile::create_in(std::string_view dir, std::string_view prefix) {
    // A file held from an earlier call goes first, so after a failure the object owns nothing.
    remove();
    std::string pattern(dir);
    pattern += '/';
    pattern += prefix;
    pattern += "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    // mkostemp needs a terminated, writable buffer, because it replaces the six X characters in
    // place.
    name.push_back('\0');
    // Created 0600, and closed in every child: another thread may start one
    // while a file holding a secret is still open here.
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    fd_.reset(fd);
    path_.assign(name.data());
    return true;
}

bool TempFile::create_in(std::string_view dir, std::string_view prefix, mode_t mode) {
    remove();
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return false;
        std::string name(dir);
        name += '/';
        name += prefix;
        // sizeof counts the terminating zero, so the divisor is 62: a byte of 255 gives index 7,
        // the letter h.
        for (unsigned char r : random) name += letters[r % (sizeof letters - 1)];
        // O_EXCL: never opens an existing file or follows a planted link.
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            fd_.reset(fd);
            path_ = std::move(name);
            return true;
        }
        // Only a name already taken is worth another draw; a missing directory, say, would fail
        // every time.
        if (errno != EEXIST) return false;
    }
    return false; // errno is EEXIST
}

bool TempFile::write(std::string_view data) noexcept { return write_all(fd_.get(), data.data(), data.size()); }

// Can be called repeatedly: with an empty path, as after keep() or an earlier remove(), it only
// resets the descriptor.
void TempFile::remove() noexcept {
    fd_.reset();
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        path_.clear();
    }
}

} // namespace tw
