// Killing a child together with what it left holding its output: a
// background job keeps the pipe open after the child itself has gone, and
// from then on only the pipe ties it to us.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/child.hpp"
#include "platform/dir.hpp"

namespace tw {
namespace {

bool is_pid(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True when the process has a descriptor open on the pipe whose /proc link
// text is link ("pipe:[inode]").
bool holds(const std::string &pid, const std::string &link) {
    const std::string fds = "/proc/" + pid + "/fd/";
    bool found = false;
    char target[64];
    list_dir(fds, [&](std::string_view fd) {
        ssize_t n = ::readlink((fds + std::string(fd)).c_str(), target, sizeof target);
        found = n == static_cast<ssize_t>(link.size()) && link.compare(0, link.size(), target, link.size()) == 0;
        return !found;
    });
    return found;
}

} // namespace

void Child::kill_with_holders() {
    kill();
    struct stat st {};
    if (!out_ || ::fstat(out_.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    const std::string link = "pipe:[" + std::to_string(st.st_ino) + "]";
    const std::string self = std::to_string(::getpid());
    // Only the child can have handed the write end on. A holder that ends
    // between the look and the kill frees a pid that the system hands out
    // again only after going round the whole pid space.
    list_dir("/proc", [&](std::string_view name) {
        std::string pid(name);
        if (is_pid(name) && pid != self && holds(pid, link)) ::kill(static_cast<pid_t>(std::atol(pid.c_str())), SIGKILL);
        return true;
    });
}

} // namespace tw
