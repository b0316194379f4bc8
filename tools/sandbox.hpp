// The run tool's sandbox: the mode the operator chose, the trees it leaves
// writable, and what the model is told about it.
#pragma once

#include <string>

#include "platform/sandbox.hpp"
#include "tarnwick.h"

struct tw_sandbox {
    tw::SandboxPolicy policy;
    int abi = 0;         // the kernel's Landlock ABI, 0 without Landlock
    bool strict = false; // without Landlock, refuse rather than run unconfined
    std::string description;
};

namespace tw {

struct SpawnOptions;

// Sets options up to run inside sandbox (NULL or mode none: unconfined)
// with rules, which must outlive the start. False after an "error: ..."
// observation in out when the command must not run.
bool confine(const tw_sandbox *sandbox, SpawnOptions &options, SandboxRules &rules, tw_buf *out);

// After a confined command that failed with a refusal in its output (what
// begins at from in out), one line telling the model the sandbox refused it
// and how the user can allow it.
void note_refusal(const tw_sandbox *sandbox, int exit_code, tw_buf *out, std::size_t from);

} // namespace tw
