// Where a session's files live: shared by the store, the restore and the
// history.
#pragma once

#include <string>
#include <string_view>

namespace tw::sessions {

// dir/id followed by the suffix of one of the session's files.
inline std::string session_file(std::string_view dir, std::string_view id, std::string_view suffix) {
    std::string path(dir);
    path += '/';
    path += id;
    path += suffix;
    return path;
}

inline std::string transcript_path(std::string_view dir, std::string_view id) {
    return session_file(dir, id, ".jsonl");
}

inline std::string meta_path(std::string_view dir, std::string_view id) { return session_file(dir, id, ".meta"); }

// The conversation exactly as sent; not ".jsonl", which names transcripts.
inline std::string conversation_path(std::string_view dir, std::string_view id) {
    return session_file(dir, id, ".conv");
}

} // namespace tw::sessions
