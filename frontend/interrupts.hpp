// Ctrl-C while a task runs: a press raises the one cancel flag that the
// agent (before each request) and the curl transport (during one) watch.
// What a second press does depends on the mode. In the interactive mode the
// line editor sees Ctrl-C at the prompt as a key and clears the line instead,
// unless the line is empty and a press cancelled a turn less than a second ago.
#pragma once

namespace front {

// The one task of a run: clears the flag and arms SIGINT to raise it; a
// second SIGINT ends the program as SIGINT does.
void watch_interrupts();

// The interactive mode: every SIGINT raises the flag (system calls go on),
// and one within a second of the last leaves at once with status 130.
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

} // namespace front
