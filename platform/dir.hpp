// Walking one directory: the entries' names in the system's listing order,
// with the directory handle owned and closed on every path.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tw {

// Calls visit(name) for every entry of dir except "." and "..", in listing
// order, until visit returns false. False (errno set) when dir cannot be
// opened; true otherwise, also when the walk was stopped early.
bool list_dir(const std::string &dir, const std::function<bool(std::string_view name)> &visit);

// As list_dir, with each entry's type as the directory gives it (a DT_
// value of <dirent.h>; DT_UNKNOWN where the file system does not say). The
// name is followed by a zero byte.
bool list_dir_typed(const std::string &dir,
                    const std::function<bool(std::string_view name, unsigned char type)> &visit);

} // namespace tw
