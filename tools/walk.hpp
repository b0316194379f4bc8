// The entries of one directory as list and search see them: each name
// joined to its directory within the fixed path area, status on demand.
#pragma once

#include <functional>
#include <sys/stat.h>

namespace tw {

struct DirEntry {
    const char *name;
    const char *path; // "directory/name", cut at path_max_chars
    // The entry's status, following symbolic links; false if it cannot be had.
    bool status(struct stat &st) const { return ::stat(path, &st) == 0; }
    // Whether the entry itself is a symbolic link.
    bool is_link() const {
        struct stat st;
        return ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
    }
};

// Hands every entry but "." and ".." to visit, in the order the directory
// yields them, until visit returns false. False, with errno set, when the
// directory cannot be opened.
bool each_entry(const char *dir, const std::function<bool(const DirEntry &)> &visit);

} // namespace tw
