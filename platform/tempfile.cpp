// Private temporary files with guaranteed removal.
#include "platform/tempfile.hpp"

#include <cstdlib>
#include <stdlib.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tw {

std::string temp_dir() {
    const char *dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

TempFile::TempFile(TempFile &&other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

TempFile &TempFile::operator=(TempFile &&other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        fd_ = std::move(other.fd_);
    }
    return *this;
}

bool TempFile::create(std::string_view prefix) { return create_in(temp_dir(), prefix); }

bool TempFile::create_in(std::string_view dir, std::string_view prefix) {
    remove();
    std::string pattern(dir);
    pattern += '/';
    pattern += prefix;
    pattern += "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data()); // mkstemp creates the file 0600
    if (fd < 0) return false;
    fd_.reset(fd);
    path_.assign(name.data());
    return true;
}

bool TempFile::write(std::string_view data) noexcept { return write_all(fd_.get(), data.data(), data.size()); }

void TempFile::remove() noexcept {
    fd_.reset();
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        path_.clear();
    }
}

} // namespace tw
