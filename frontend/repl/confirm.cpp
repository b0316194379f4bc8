// Asks at the terminal and reads the answer from standard input, which is in
// its ordinary line mode while a turn runs (echo is switched on for the
// answer). The read polls so that Ctrl-C (which only raises the cancel flag)
// ends the question at once.
#include "repl/confirm.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "interrupts.hpp"
#include "platform/visible.hpp"
#include "repl/typeahead.hpp"
#include "translate.hpp"

namespace repl {
namespace {

// One line from standard input; false on end of input or Ctrl-C.
bool read_answer(std::string &answer) {
    answer.clear();
    for (;;) {
        if (front::cancelled()) return false;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        char c = 0;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') return true;
        answer += c;
    }
}

} // namespace

int Confirm::ask(void *ctx, const char *tool, int flags, const char *arguments) {
    auto *self = static_cast<Confirm *>(ctx);
    std::string name = tool ? tool : "";
    if (self->allowed_.count(name)) return 1;
    std::string flag =
        flags == 1 ? front::tr("repl.flag.mutate", "mutate") : front::tr("repl.flag.destructive", "destructive");
    // The arguments whole, on one line, control bytes visible: what the
    // operator agrees to is exactly what runs.
    std::string question = front::trf("repl.confirm", "run %s (%s) %s? [y/n/a]",
                                      tw::visible(name, tw::LineFeeds::Show).c_str(), flag.c_str(),
                                      tw::visible(arguments ? arguments : "", tw::LineFeeds::Show).c_str());
    // The REPL asks only when it is not autonomous, so its delegates have no rights of their own.
    if (name == "delegate" || name == "delegate_parallel")
        self->screen_.line(front::tr("repl.delegate_note", "note: delegates may read files but not change them or "
                                                           "run commands; that needs tarnwick --autonomous"),
                           self->style_.dim);
    self->screen_.ask(self->style_.paint(self->style_.accent, question) + " ");
    std::string answer;
    bool answered = false;
    {
        EchoOn echo;
        answered = read_answer(answer);
    }
    self->screen_.answered(answered);
    int verdict = 0;
    char first = answer.empty() ? '\0' : answer[0];
    if (answered && (first == 'y' || first == 'Y' || first == 'j' || first == 'J')) verdict = 1;
    if (answered && (first == 'a' || first == 'A')) {
        self->allowed_.insert(name);
        self->screen_.line(front::trf("repl.allowed", "%s is allowed for the rest of this session", name.c_str()),
                           self->style_.dim);
        verdict = 1;
    }
    if (!front::cancelled()) self->screen_.waiting();
    return verdict;
}

} // namespace repl
