// Files that usually hold credentials (.env, private keys, .netrc and the
// like): the file tools ask before they touch one, even where changing
// tools run unasked, unless the configuration's allow_secret_files names it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw {

// Why the call of tool with these arguments touches a likely secret store
// ("PATH looks like a secret store: WHY"); none for other calls, for tools
// other than read, write and edit, and for files allowed.
std::optional<std::string> secret_store_reason(std::string_view tool, const char *arguments);

// Adds the comma-separated file-name patterns (as the shell matches them,
// against the file's name and against the path as given) of files the file
// tools may touch without asking. For the whole process.
void allow_secret_files(std::string_view patterns);

} // namespace tw
