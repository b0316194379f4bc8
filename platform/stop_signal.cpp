// The stop request of SIGINT and SIGTERM: a flag and a self-pipe, both
// process-wide, so the handler needs nothing but async-signal-safe writes.
#include "platform/stop_signal.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace tw {
namespace {

std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

// Never closed and never read: once written it stays readable.
int wake_pipe[2] = {-1, -1};

bool make_wake_pipe() noexcept {
    if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe[0] = wake_pipe[1] = -1;
    return true;
}

extern "C" void on_stop_signal(int) {
    stop_requested = true;
    int saved = errno;
    if (wake_pipe[1] >= 0) (void)!::write(wake_pipe[1], "", 1);
    errno = saved;
}

} // namespace

StopSignal::StopSignal() {
    static const bool made = make_wake_pipe(); // once, whichever thread comes first
    (void)made;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    action.sa_flags = static_cast<int>(SA_RESETHAND); // a bit of the int field, unsigned in glibc
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous_int_);
    sigaction(SIGTERM, &action, &previous_term_);
}

StopSignal::~StopSignal() {
    sigaction(SIGINT, &previous_int_, nullptr);
    sigaction(SIGTERM, &previous_term_, nullptr);
}

const std::atomic<bool> &StopSignal::flag() const noexcept { return stop_requested; }

bool process_stop_requested() noexcept { return stop_requested; }

int StopSignal::wake_fd() const noexcept { return wake_pipe[0]; }

} // namespace tw
