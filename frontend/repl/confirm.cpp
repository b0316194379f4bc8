// Asks at the terminal and reads the answer, one key press, from standard
// input, switched out of line mode for that one read. The read polls so
// that Ctrl-C (which only raises the cancel flag) ends the question at once.
#include "repl/confirm.hpp"

#include <cerrno>
#include <optional>
#include <poll.h>
#include <unistd.h>

#include "interrupts.hpp"
#include "platform/visible.hpp"
#include "translate.hpp"

namespace repl {
namespace {

// One byte from standard input; nullopt at end of input or on Ctrl-C.
std::optional<char> read_key() {
    for (;;) {
        if (front::cancelled()) return std::nullopt;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (ready <= 0) continue;
        char c = 0;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        return c;
    }
}

// What the question's line shows of the key: a letter, digit or sign as it
// is, nothing for Enter, a control key or part of a longer character.
std::string shown_key(char key) { return key > ' ' && key < 0x7f ? std::string(1, key) : ""; }

bool is_yes(char key) { return key == 'y' || key == 'Y' || key == 'j' || key == 'J'; }

} // namespace

char Confirm::one_key(const std::string &question) {
    screen_.ask(style_.paint(style_.accent, question) + " ");
    typed_.hold();
    std::optional<char> key;
    {
        SingleKeys keys;
        key = read_key();
    }
    char first = key.value_or('\0');
    screen_.answered(shown_key(first));
    return first;
}

bool Confirm::agree(const std::string &question) { return is_yes(one_key(question)); }

int Confirm::ask(void *ctx, const char *tool, int flags, const char *arguments) {
    auto *self = static_cast<Confirm *>(ctx);
    std::string name = tool ? tool : "";
    // A secret store is asked about every time: "a" for the tool does not
    // reach it, and answers it only once.
    const bool secret = (flags & TW_TOOL_SECRET) != 0;
    if (!secret && self->allowed_.count(name)) return 1;
    std::string flag = secret            ? front::tr("repl.flag.secret", "likely secret store: it may hold credentials")
                       : flags == 1 ? front::tr("repl.flag.mutate", "mutate")
                                    : front::tr("repl.flag.destructive", "destructive");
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
    char first = self->one_key(question);
    int verdict = is_yes(first) ? 1 : 0;
    if ((first == 'a' || first == 'A') && secret) verdict = 1;
    else if (first == 'a' || first == 'A') {
        self->allowed_.insert(name);
        self->screen_.line(front::trf("repl.allowed", "%s is allowed for the rest of this session", name.c_str()),
                           self->style_.dim);
        verdict = 1;
    }
    if (!front::cancelled()) self->screen_.waiting();
    return verdict;
}

} // namespace repl
