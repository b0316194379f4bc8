// Directory entries for list and search, joined to their directory the way
// both tools show them.
#include "tools/walk.hpp"

#include <cstdio>
#include <dirent.h>
#include <string>

#include "platform/dir.hpp"
#include "tools/builtin.hpp"

namespace tw {

EntryKind DirEntry::kind() const {
    if (type == DT_DIR) return EntryKind::Directory;
    if (type == DT_REG) return EntryKind::RegularFile;
    if (type != DT_LNK && type != DT_UNKNOWN) return EntryKind::Other;
    struct stat st;
    if (::stat(path, &st) != 0) return EntryKind::Other;
    if (S_ISREG(st.st_mode)) return EntryKind::RegularFile;
    if (!S_ISDIR(st.st_mode)) return EntryKind::Other;
    if (type == DT_LNK) return EntryKind::LinkToDirectory;
    return ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode) ? EntryKind::LinkToDirectory : EntryKind::Directory;
}

bool each_entry(const char *dir, const std::function<bool(const DirEntry &)> &visit) {
    char path[path_max_chars + 1];
    return list_dir_typed(dir, [&](std::string_view name, unsigned char type) {
        // The listing ends each name with a zero byte. A path cut short may
        // name something else, which only its status tells.
        int joined = std::snprintf(path, sizeof path, "%s/%s", dir, name.data());
        if (joined < 0 || static_cast<std::size_t>(joined) > path_max_chars) type = DT_UNKNOWN;
        return visit(DirEntry{name.data(), path, type});
    });
}

} // namespace tw
