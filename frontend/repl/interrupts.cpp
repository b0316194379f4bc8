// The SIGINT handler of the interactive mode. It only sets the flag or, on a
// quick second press, leaves at once: everything of value is on disk already
// (the transcript and the history are written as they grow).
#include "repl/interrupts.hpp"

#include <csignal>
#include <ctime>
#include <unistd.h>

#include "tarnwick.h"

namespace repl {
namespace {

int g_cancel = 0;
timespec g_last_press{};

long long ms_since_last_press() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - g_last_press.tv_sec) * 1000LL + (now.tv_nsec - g_last_press.tv_nsec) / 1000000;
}

void on_interrupt(int) {
    if (g_cancel && ms_since_last_press() < 1000) {
        static const char bye[] = "\n";
        ssize_t ignored = ::write(STDOUT_FILENO, bye, sizeof bye - 1);
        (void)ignored;
        _exit(130);
    }
    g_cancel = 1;
    clock_gettime(CLOCK_MONOTONIC, &g_last_press);
}

} // namespace

void arm_interrupts() {
    struct sigaction sa = {};
    sa.sa_handler = on_interrupt;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    tw_openai_set_cancel(&g_cancel);
}

int *cancel_flag() { return &g_cancel; }

void clear_cancel() { g_cancel = 0; }

bool cancelled() { return g_cancel != 0; }

bool pressed_within_a_second() { return g_cancel && ms_since_last_press() < 1000; }

} // namespace repl
