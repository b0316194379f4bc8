// SIGINT and SIGTERM as a request to stop, for the loops that run until told
// to (the gateways). The request is process-wide and never withdrawn: a
// process asked to stop leaves every such loop, also one begun later.
#pragma once

#include <atomic>
#include <signal.h>

namespace tw {

class StopSignal {
  public:
    // Installs one-shot handlers without SA_RESTART: the first SIGINT or
    // SIGTERM sets the request, makes wake_fd() readable and interrupts the
    // call the process is blocked in; a second one of the same kind ends the
    // process.
    StopSignal();
    // Puts back the handlers that were there before.
    ~StopSignal();
    StopSignal(const StopSignal &) = delete;
    StopSignal &operator=(const StopSignal &) = delete;

    // Set by the first signal, then for the life of the process.
    const std::atomic<bool> &flag() const noexcept;
    bool requested() const noexcept { return flag(); }
    // Readable once a stop was requested, then for the life of the process:
    // a signal that lands after a loop tested the flag but before it began
    // to wait still ends the wait. -1 when no pipe could be made (then only
    // the interrupted call notices).
    int wake_fd() const noexcept;

  private:
    struct sigaction previous_int_ {};
    struct sigaction previous_term_ {};
};

// Whether a stop was requested in this process: for the waits of code that
// holds no StopSignal of its own (a tool's child) but must not outlast one.
bool process_stop_requested() noexcept;

} // namespace tw
