// Where a session's files live: shared by the store, the restore and the
// history.
#pragma once

#include <string>
#include <string_view>

namespace tw::sessions {

inline std::string transcript_path(std::string_view dir, std::string_view id) {
    std::string path(dir);
    path += '/';
    path += id;
    path += ".jsonl";
    return path;
}

inline std::string meta_path(std::string_view dir, std::string_view id) {
    std::string path(dir);
    path += '/';
    path += id;
    path += ".meta";
    return path;
}

} // namespace tw::sessions
