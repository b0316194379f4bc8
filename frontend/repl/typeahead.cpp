// Reads, without blocking, the lines typed during a turn. The terminal is in
// canonical mode, so a read returns at most one whole line and the kernel
// holds a line still being typed until its Enter.
#include "repl/typeahead.hpp"

#include <cerrno>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace repl {
namespace {

bool set_echo(termios &saved, bool on) {
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) return false;
    termios changed = saved;
    if (on) changed.c_lflag |= ECHO;
    else changed.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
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
    if (!muted_ && available()) muted_ = set_echo(saved_, false);
}

void TypeAhead::end_turn() {
    if (!muted_) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    muted_ = false;
}

int TypeAhead::inject(void *ctx, tw_buf *buf) {
    auto *self = static_cast<TypeAhead *>(ctx);
    bool added = false;
    std::string line;
    while (next_line(line)) {
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        self->screen_.line("> (added) " + line, self->style_.dim);
        if (added && tw_buf_add(buf, "\n", 1) != 0) return -1;
        if (tw_buf_add(buf, line.data(), line.size()) != 0) return -1;
        added = true;
    }
    if (added) self->screen_.waiting();
    return added ? 1 : 0;
}

EchoOn::EchoOn() {
    termios now{};
    if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &now) == 0 && !(now.c_lflag & ECHO))
        changed_ = set_echo(saved_, true);
}

EchoOn::~EchoOn() {
    if (changed_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

} // namespace repl
