// Directory listing behind one owned DIR handle.
#include "platform/dir.hpp"

#include <dirent.h>

#include "platform/owner.hpp"

namespace tw {

namespace {
// Walks a directory with readdir and hands each entry to a callback; list_dir runs through
// list_dir_typed and drops the type.
void close_dir(DIR *dir) noexcept { ::closedir(dir); }
} // namespace

bool list_dir_typed(const std::string &dir,
                    const std::function<bool(std::string_view name, unsigned char type)> &visit) {
    Owner<DIR *, close_dir> handle(::opendir(dir.c_str()));
    if (!handle) return false;
    while (const dirent *entry = ::readdir(handle.get())) {
        // The view points into readdir's own entry, which the next call may overwrite, so visit
        // must copy a name it keeps.
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        if (!visit(name, entry->d_type)) break;
    }
    return true;
}

bool list_dir(const std::string &dir, const std::function<bool(std::string_view name)> &visit) {
    return list_dir_typed(dir, [&](std::string_view name, unsigned char) { return visit(name); });
}

} // namespace tw
