// The sandbox the run tool's commands get: chosen with --sandbox and
// --sandbox-network (or the variables a delegating tarnwick passes on),
// attached to the registry's run tool, and named in /status.
#pragma once

#include <string>

#include "options.hpp"
#include "tarnwick.h"

namespace front {

struct SandboxChoice {
    int mode = TW_SANDBOX_WORKSPACE; // TW_SANDBOX_*
    bool network = false;
};

// The choice from the options, else TARNWICK_SANDBOX and
// TARNWICK_SANDBOX_NETWORK, else workspace without network. False after a
// status line naming the bad value and where it came from.
bool choose_sandbox(const Options &options, SandboxChoice &choice);

// A sandbox for choice attached to registry's run tool (a run tool that was
// replaced keeps its own ways), writable in session_folder too, with the choice exported for delegates, which
// run their own commands the same way. Says once when the kernel has no
// Landlock (and, when autonomous, that commands are refused). NULL when
// memory runs out; the caller frees it.
tw_sandbox *confine_commands(const SandboxChoice &choice, tw_registry &registry, const std::string &session_folder,
                             bool autonomous);

// "workspace", "read-only" or "none".
const char *sandbox_mode_name(int mode);

// "workspace, no network (Landlock ABI 4)" and the like, for /status.
std::string sandbox_summary(const SandboxChoice &choice);

} // namespace front
