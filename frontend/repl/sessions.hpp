// Switching sessions while the program runs: a fresh one (/new), or an
// earlier one with its conversation restored (/resume, --continue, --resume).
#pragma once

#include <cstddef>
#include <string>

#include "startup.hpp"

namespace repl {

// Whether id can name a session file: letters, digits, "-", "_" and ".",
// no "..", at most 63 characters.
bool valid_session_id(const std::string &id);

// "sess-<date>-<time>-<process id>", with "-2", "-3", ... added when a
// transcript of that name is in session_dir already.
std::string new_session_id(const std::string &session_dir);

// Opens a session under a new "sess-" id, points the run log at it and
// leaves only the system message in the conversation. False with a reason.
bool start_new_session(front::App &app, std::string &error);

// Re-opens the existing session id and restores its conversation after the
// system message; loaded tells how many messages came back. False with a
// reason (no sessions directory, a malformed id, no such session).
bool resume_session(front::App &app, const std::string &id, std::size_t &loaded, std::string &error);

// At start-up, the session to continue instead of opening a new one: with
// --resume ID that one (false, after a status line, when it does not exist);
// with --continue the one last opened in this directory (when there is none,
// a status line says so and a new session is opened). id is left alone and
// resumed false when a new session is to be opened.
bool session_to_continue(const std::string &session_dir, const front::Options &options, std::string &id,
                         bool &resumed);

// Restores the transcript of the session just re-opened into the
// conversation, after its system message, and says how much came back.
void restore_conversation(front::App &app);

} // namespace repl
