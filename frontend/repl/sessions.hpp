// Switching sessions while the interactive mode runs: a fresh one (/new), a
// fresh one that carries the conversation on (/fork), or an earlier one with
// its conversation restored (/resume).
#pragma once

#include <cstddef>
#include <string>

#include "startup.hpp"

namespace repl {

// Opens a session under a new "sess-" id, points the run log at it and
// leaves only the system message in the conversation. False with a reason.
bool start_new_session(front::App &app, std::string &error);

// Opens a session under a new "sess-" id that starts with the whole current
// conversation (written to its conversation log) and points the run log at
// it; the session left behind stays as it was. False with a reason.
bool fork_session(front::App &app, std::string &error);

// Re-opens the existing session id and restores its conversation: exactly
// as last sent when it has a conversation log, else its transcript after
// the system message; loaded tells how many messages came back. False with a
// reason (no sessions directory, a malformed id, no such session).
bool resume_session(front::App &app, const std::string &id, std::size_t &loaded, std::string &error);

} // namespace repl
