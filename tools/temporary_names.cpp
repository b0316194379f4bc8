// Naming write's temporary files, and removing those of writes that died
// before they could rename or remove them.
#include "tools/temporary_names.hpp"

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dir.hpp"
#include "platform/fd.hpp"

namespace tw {
namespace {

constexpr std::size_t name_in_prefix = 200; // keeps the temporary name short enough
constexpr std::size_t random_chars = 6;     // as TempFile::create_in adds

std::string base_of(const std::string &path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ours(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + random_chars || name.substr(0, prefix.size()) != prefix) return false;
    std::string_view random = name.substr(prefix.size());
    return std::all_of(random.begin(), random.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// A write holds its temporary file locked until it is renamed, so one that
// can be locked belongs to a write that is gone.
bool abandoned(const std::string &path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    return fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
           st.st_nlink == 1 && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

} // namespace

std::string dir_of(const std::string &path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string temporary_prefix(const std::string &target) {
    return "." + base_of(target).substr(0, name_in_prefix) + ".tarnwick-";
}

void remove_orphans(const std::string &target) {
    const std::string dir = dir_of(target), prefix = temporary_prefix(target);
    list_dir(dir, [&](std::string_view name) {
        if (ours(name, prefix)) {
            std::string path = dir + "/" + std::string(name);
            if (abandoned(path)) ::unlink(path.c_str());
        }
        return true;
    });
}

} // namespace tw
