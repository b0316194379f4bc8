// The interactive agent at a terminal: a prompt with line editing and
// history, turns streamed as they run, Ctrl-C to cancel a turn, questions
// before tools that change things, slash commands and a status line.
#pragma once

#include "startup.hpp"

namespace repl {

// Runs until /quit or end of input (Ctrl-D). Returns the exit status.
int run(front::App &app);

} // namespace repl
