// Ctrl-C while a turn runs: the first press raises the cancel flag that the
// agent (before each request) and the curl transport (during one) watch; a
// second press within a second ends the program. At the prompt the line
// editor sees Ctrl-C as a key and clears the line instead, unless the line
// is empty and a press cancelled a turn less than a second ago.
#pragma once

namespace repl {

// Installs the handler and points the curl transport at the flag. Call once.
void arm_interrupts();

// The flag the agent options point at.
int *cancel_flag();

// Clears the flag before a turn.
void clear_cancel();

// Whether Ctrl-C was pressed since the last clear.
bool cancelled();

// Whether a Ctrl-C cancelled a turn less than a second ago: a press at an
// empty prompt right after it is the second press that leaves.
bool pressed_within_a_second();

} // namespace repl
