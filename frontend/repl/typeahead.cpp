// Reads, without blocking, the lines typed during a turn. The terminal is in
// canonical mode, so a read returns at most one whole line and the kernel
// holds a line still being typed until its Enter.
#include "repl/typeahead.hpp"

#include <atomic>
#include <csignal>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "translate.hpp"

namespace repl {
namespace {

// For the SIGINT handler: a quick second Ctrl-C leaves the program from
// within the handler, and the terminal must not stay without echo then.
termios g_echoing{};
termios g_muted{};
struct sigaction g_previous {};

// Presses handled at the same time on other threads: only the last one to
// finish mutes the terminal again, so one that leaves finds it echoing.
std::atomic<int> g_handling{0};

extern "C" void restore_then_chain(int sig) {
    ++g_handling;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_echoing);
    if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) g_previous.sa_handler(sig);
    if (--g_handling == 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_muted);
}

// Echo off; saved receives the settings before.
bool mute(termios &saved) {
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) return false;
    termios changed = saved;
    changed.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    return ::tcsetattr(STDIN_FILENO, TCSANOW, &changed) == 0;
}

// One line typed with Enter (or ended by Ctrl-D), if one is waiting.
bool next_line(std::string &line) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return false;
    char chunk[4096];
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) return false;
    line.assign(chunk, static_cast<std::size_t>(n));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return true;
}

} // namespace

bool TypeAhead::available() { return ::isatty(STDIN_FILENO); }

void TypeAhead::begin_turn() {
    if (muted_ || !available() || !mute(g_echoing)) return;
    ::tcgetattr(STDIN_FILENO, &g_muted);
    struct sigaction chained {};
    sigaction(SIGINT, nullptr, &g_previous);
    chained = g_previous;
    chained.sa_handler = restore_then_chain;
    sigaction(SIGINT, &chained, nullptr);
    muted_ = true;
}

void TypeAhead::end_turn() {
    if (!muted_) return;
    sigaction(SIGINT, &g_previous, nullptr);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_echoing);
    muted_ = false;
}

void TypeAhead::hold() {
    if (!available()) return; // not a terminal: nothing comes line by line
    std::string line;
    while (next_line(line)) held_.push_back(line);
}

int TypeAhead::inject(void *ctx, tw_buf *buf) {
    auto *self = static_cast<TypeAhead *>(ctx);
    self->hold();
    std::vector<std::string> lines;
    lines.swap(self->held_);
    bool added = false;
    for (const std::string &line : lines) {
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        self->screen_.line(front::trf("repl.added", "> (added) %s", line.c_str()), self->style_.dim);
        if (added && tw_buf_add(buf, "\n", 1) != 0) return -1;
        if (tw_buf_add(buf, line.data(), line.size()) != 0) return -1;
        added = true;
    }
    if (added) self->screen_.waiting();
    return added ? 1 : 0;
}

SingleKeys::SingleKeys() {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios keys = saved_;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    changed_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &keys) == 0;
}

SingleKeys::~SingleKeys() {
    if (changed_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
}

} // namespace repl
