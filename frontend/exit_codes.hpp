// The exit statuses of the tarnwick executable, the ones a script branches
// on: an answer, a failed turn, a mistake on the command line or in the
// configuration, an endpoint that cannot be reached or refuses the key, and
// Ctrl-C.
#pragma once

#include <string_view>

namespace front {

constexpr int kExitAnswer = 0;
constexpr int kExitTurnFailed = 1;   // the model, a tool, a budget or the step limit
constexpr int kExitUsage = 2;        // the command line or the configuration
constexpr int kExitEndpoint = 3;     // not reached, or the credentials refused
constexpr int kExitInterrupted = 130; // as a shell reports a program ended by SIGINT

// The status of a turn that failed with error, its last reply having had
// the HTTP status last_status (0 when none came).
int failed_turn_code(std::string_view error, long last_status, bool cancelled);

} // namespace front
