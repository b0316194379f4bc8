// The SIGINT handlers of the executable. They only set the flag or, on a
// quick second press in the interactive mode, leave at once: everything of
// value is on disk already (the transcript and the history are written as
// they grow).
#include "interrupts.hpp"

#include <csignal>
#include <ctime>
#include <unistd.h>

#include "tarnwick.h"

namespace front {
namespace {

int g_cancel = 0;
timespec g_last_press{};

long long ms_since_last_press() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - g_last_press.tv_sec) * 1000LL + (now.tv_nsec - g_last_press.tv_nsec) / 1000000;
}

extern "C" void on_task_interrupt(int) { g_cancel = 1; }

extern "C" void on_prompt_interrupt(int) {
    if (g_cancel && ms_since_last_press() < 1000) {
        static const char bye[] = "\n";
        ssize_t ignored = ::write(STDOUT_FILENO, bye, sizeof bye - 1);
        (void)ignored;
        _exit(130);
    }
    g_cancel = 1;
    clock_gettime(CLOCK_MONOTONIC, &g_last_press);
}

void handle_sigint(void (*handler)(int), int flags) {
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    tw_openai_set_cancel(&g_cancel);
}

} // namespace

void watch_interrupts() {
    g_cancel = 0;
    handle_sigint(on_task_interrupt, static_cast<int>(SA_RESETHAND)); // a bit of the int field, unsigned in glibc
}

void arm_interrupts() { handle_sigint(on_prompt_interrupt, SA_RESTART); }

int *cancel_flag() { return &g_cancel; }

void clear_cancel() { g_cancel = 0; }

bool cancelled() { return g_cancel != 0; }

bool pressed_within_a_second() { return g_cancel && ms_since_last_press() < 1000; }

} // namespace front
