// Finding a transport among tarnwick's own plugins.
#include "own_plugins.hpp"

#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "startup.hpp"

namespace front {
namespace {

// A name that is one folder of the plugin folder, not a path out of it.
bool plain_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9') && c != '_' && c != '-') return false;
    return true;
}

} // namespace

std::string own_plugin_dir() {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : "";
    std::size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/plugins";
}

const tw_transport *own_transport(tw_host *host, const char *name) {
    if (const tw_transport *t = tw_host_transport(host, name)) return t;
    if (!plain_name(name)) return nullptr;
    std::string path = own_plugin_dir() + "/" + name + "/" + name + ".so";
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return nullptr;
    Buf err;
    if (tw_plugin_load(host, path.c_str(), err.get()) != 0) status(std::string(err.view()));
    return tw_host_transport(host, name);
}

} // namespace front
