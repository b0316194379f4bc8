// Confinement for the commands the model runs: Landlock (the kernel's
// unprivileged access control) for the file system and TCP, a seccomp filter
// refusing new inet sockets, and no_new_privs under both. The rules are
// built in the parent, where allocation and error texts are allowed; the
// child only enters them, with a handful of system calls, right before exec.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <linux/filter.h>

#include "platform/fd.hpp"

namespace tw {

// The Landlock ABI version of the running kernel; 0 when it has none (too
// old, built without it, or Landlock left out of the boot's LSM list).
int landlock_abi() noexcept;

enum class SandboxMode { None, Workspace, ReadOnly };

struct SandboxPolicy {
    SandboxMode mode = SandboxMode::None;
    bool network = false;              // TCP and inet sockets allowed
    std::vector<std::string> writable; // trees where everything is allowed
};

// One command's confinement, ready to be entered by a forked child.
class SandboxRules {
  public:
    // Builds the rules for policy on this kernel. False with "<call>:
    // <reason>" in error when the kernel refused them; a path of writable
    // that does not exist is left out.
    bool prepare(const SandboxPolicy &policy, std::string &error);

    // Called in the forked child before exec: 0, or the errno of the call
    // that failed. rules points to a prepared SandboxRules. Only system
    // calls, no allocation: it runs after fork in a threaded process.
    static int enter(const void *rules) noexcept;

  private:
    Fd ruleset_;
    std::vector<sock_filter> filter_; // empty: the network stays open
};

// The temporary directory commands may always write: TMPDIR, else /tmp.
std::string temporary_dir();

} // namespace tw
