// Directory entries for list and search, joined to their directory the way
// both tools show them.
#include "tools/walk.hpp"

#include <cstdio>
#include <string>

#include "platform/dir.hpp"
#include "tools/builtin.hpp"

namespace tw {

bool each_entry(const char *dir, const std::function<bool(const DirEntry &)> &visit) {
    char path[path_max_chars + 1];
    return list_dir(dir, [&](std::string_view name) {
        std::string entry_name(name);
        std::snprintf(path, sizeof path, "%s/%s", dir, entry_name.c_str());
        return visit(DirEntry{entry_name.c_str(), path});
    });
}

} // namespace tw
