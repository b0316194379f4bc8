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

namespace {

// The entry for name in dir, its path joined in path.
DirEntry joined(const char *dir, const char *name, unsigned char type, char (&path)[path_max_chars + 1]) {
    // A path cut short may name something else, which only its status tells.
    int length = std::snprintf(path, sizeof path, "%s/%s", dir, name);
    if (length < 0 || static_cast<std::size_t>(length) > path_max_chars) type = DT_UNKNOWN;
    return DirEntry{name, path, type};
}

} // namespace

bool each_entry(const char *dir, const std::function<bool(const DirEntry &)> &visit) {
    char path[path_max_chars + 1];
    // The listing ends each name with a zero byte.
    return list_dir_typed(dir, [&](std::string_view name, unsigned char type) {
        return visit(joined(dir, name.data(), type, path));
    });
}

void read_listing(const char *dir, Listing &listing) {
    listing.opened = list_dir_typed(dir, [&](std::string_view name, unsigned char type) {
        listing.entries.emplace_back(listing.names.size(), type);
        listing.names.append(name).push_back('\0');
        return true;
    });
}

bool each_entry(const char *dir, const Listing &listing, const std::function<bool(const DirEntry &)> &visit) {
    char path[path_max_chars + 1];
    for (const auto &[at, type] : listing.entries)
        if (!visit(joined(dir, listing.names.data() + at, type, path))) break;
    return listing.opened;
}

} // namespace tw
