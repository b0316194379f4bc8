// The session a run writes to, in every mode: a fresh id, or the earlier
// session --continue or --resume names, with its conversation restored.
#pragma once

#include <string>

#include "options.hpp"
#include "startup.hpp"

namespace front {

// Whether id can name a session file: letters, digits, "-", "_" and ".",
// no "..", at most 63 characters.
bool valid_session_id(const std::string &id);

// Whether session_dir holds a transcript named id.
bool session_exists(const std::string &session_dir, const std::string &id);

// "sess-<date>-<time>-<process id>", with "-2", "-3", ... added when a
// transcript of that name is in session_dir already.
std::string new_session_id(const std::string &session_dir);

// At start-up, the session to continue instead of opening a new one: with
// --resume ID that one (false, after a status line, when it does not exist);
// with --continue the one last opened in this directory (when there is none,
// a status line says so and a new session is opened). id is left alone and
// resumed false when a new session is to be opened.
bool session_to_continue(const std::string &session_dir, const Options &options, std::string &id, bool &resumed);

// Restores the conversation of the session just re-opened, exactly as last
// sent when it has a conversation log (its own system message included),
// else its transcript after the system message, and says how much came back.
void restore_conversation(App &app);

// "continuing session ID (N messages)", for one message in the singular.
std::string continuing_text(const std::string &id, std::size_t messages);

} // namespace front
