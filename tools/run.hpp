// The run tool's limits, which the tool's own call takes from its arguments
// and these defaults; tests pass them small.
#pragma once

#include <cstdint>

#include "tarnwick.h"

namespace tw {

struct CommandLimits {
    // The time limit of a call that names none in its "timeout" argument.
    std::int64_t default_ms = 120000;
    // How long processes the command left running may still hold its output
    // after the shell ended before they are killed.
    int holder_grace_ms = 200;
    // Where the command runs confined; NULL: unconfined.
    const tw_sandbox *sandbox = nullptr;
};

// The run tool under the given limits (tool_run uses the defaults, with
// the sandbox attached to it).
int run_command(const char *arguments, tw_buf *out, const CommandLimits &limits);

} // namespace tw
