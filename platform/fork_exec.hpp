// The start of a child that has work of its own to do before exec, which
// posix_spawn cannot give it: fork, the same descriptors, group and signal
// set-up as the spawn, the child's work, exec. A CLOEXEC pipe brings back
// why the child could not get to its program.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/child.hpp"

namespace tw {

// Starts argv (with envp) as o describes, the output on out_fd and, for a
// piped input, the input from in_fd. 0 with pid set, or an errno with error
// "<call>: <reason>" and failure set; a child that got as far as forking
// is reaped before this returns.
int fork_exec(const SpawnOptions &o, int in_fd, int out_fd, char *const argv[], char *const envp[], bool search,
              pid_t &pid, std::string &error, StartFailure &failure);

} // namespace tw
