// The temporary files write and edit make beside a target: how they are
// named, and how the ones a killed write left behind are found again.
#pragma once

#include <string>

namespace tw {

// The folder of path ("." for a bare name, "/" for a name at the root).
std::string dir_of(const std::string &path);

// What a temporary file for target is named before its six random
// characters: ".NAME.tarnwick-" in target's folder, NAME cut to keep it
// short. The word keeps a user's own ".NAME.backup" from ever looking like
// one of ours.
std::string temporary_prefix(const std::string &target);

// Removes the temporary files for target that an earlier write left behind
// when it was killed: regular files of this user with our naming that no
// write holds any more. Failures are ignored; the next write tries again.
void remove_orphans(const std::string &target);

} // namespace tw
