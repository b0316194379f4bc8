// The entries of one directory as list and search see them: each name
// joined to its directory within the fixed path area, its kind from the
// directory's own listing where that tells it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace tw {

// What an entry is once symbolic links are followed, telling apart a
// directory reached through a link.
enum class EntryKind { Directory, LinkToDirectory, RegularFile, Other };

struct DirEntry {
    const char *name;
    const char *path;   // "directory/name", cut at path_max_chars
    unsigned char type; // the listing's DT_ value, DT_UNKNOWN where it has none

    // The entry's kind. The listing's type spares a status call for all but
    // symbolic links and file systems that give no type; an entry whose
    // status cannot be had is Other.
    EntryKind kind() const;
};

// Hands every entry but "." and ".." to visit, in the order the directory
// yields them, until visit returns false. False, with errno set, when the
// directory cannot be opened.
bool each_entry(const char *dir, const std::function<bool(const DirEntry &)> &visit);

// A directory's entries read ahead, to be walked later, possibly on another
// thread than the one that read them.
struct Listing {
    bool opened = false;
    std::string names; // each name followed by a zero byte
    std::vector<std::pair<std::size_t, unsigned char>> entries; // where each name begins, and its type
};

// Reads dir's entries but "." and ".." into listing, in the directory's order.
void read_listing(const char *dir, Listing &listing);

// each_entry over what read_listing found in dir.
bool each_entry(const char *dir, const Listing &listing, const std::function<bool(const DirEntry &)> &visit);

} // namespace tw
