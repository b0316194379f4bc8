// Where curl is: looked up through PATH once, not at every transfer, where
// the search would try each directory before curl's in turn. A different
// PATH is looked up again.
#include "platform/curl.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace tw {
namespace {

std::mutex lookup_lock;
std::string looked_up_path; // the PATH the last lookup went through
std::string found;          // what it found: "curl" when nothing, which the spawn then reports

bool executable_file(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string look_up(std::string_view path) {
    for (;;) {
        std::size_t colon = path.find(':');
        std::string_view dir = path.substr(0, colon);
        // An empty entry is the working directory, which may change: no
        // fixed answer for it.
        if (dir.empty()) return "curl";
        std::string candidate = std::string(dir) + "/curl";
        if (executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) return "curl";
        path.remove_prefix(colon + 1);
    }
}

} // namespace

std::string curl_program() {
    const char *path = std::getenv("PATH");
    if (!path) return "curl";
    std::lock_guard<std::mutex> hold(lookup_lock);
    if (found.empty() || looked_up_path != path) {
        looked_up_path = path;
        found = look_up(path);
    }
    return found;
}

} // namespace tw
