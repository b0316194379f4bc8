// The ways the tarnwick executable runs its agent once started: one task
// with the answer on standard output, or a conversation at a terminal;
// and taking a session's last turn back.
#pragma once

#include <string>

#include "startup.hpp"

namespace front {

// Runs one task. The answer goes to standard output in the output format
// asked for (as it arrives with --stream), status lines to standard error.
// Returns the exit status (exit_codes.hpp).
int run_task(App &app, const std::string &task, const Options &options);

// Reads all of standard input and runs it as one task.
int run_stdin_task(App &app, const Options &options);

// One task per line typed at the terminal until end of input or /exit.
int run_interactive(App &app);

// --undo: takes back the last turn of a session and exits (0 when it was
// undone, left alone or there was nothing to undo).
int run_undo(const Options &options);

} // namespace front
