// /undo [N]: the diff of what the last turn (or N turns) changed, a
// question, and the files put back as they were.
#include <cstdlib>

#include "repl/commands.hpp"
#include "translate.hpp"
#include "undo_turns.hpp"

namespace repl {

// The diff and the question both run inside front::undo_turns through the two callbacks, so by the
// time it returns the operator has already answered.
void Commands::undo(const std::string &count) {
    unsigned turns = 1;
    if (!count.empty()) {
        // Six digits at most keeps the value within 999999, so neither strtoul nor the cast to
        // unsigned can overflow. "0", "-1" and "2x" all end as n == 0 and get the usage line.
        bool digits = count.size() <= 6 && count.find_first_not_of("0123456789") == std::string::npos;
        unsigned long n = digits ? std::strtoul(count.c_str(), nullptr, 10) : 0;
        if (n == 0) {
            screen_.line(front::tr("repl.undo_usage", "usage: /undo [N], N a number of turns from 1"), style_.error);
            return;
        }
        turns = static_cast<unsigned>(n);
    }
    if (!app_.undo) {
        screen_.line(front::tr("undo.no_journal", "no undo journal in this session: nothing can be undone"),
                     style_.error);
        return;
    }
    front::UndoOutcome outcome = front::undo_turns(
        app_.undo, turns, [&](const std::string &diff) { say_lines(diff); },
        [&](const std::string &question) { return confirm_.agree(question); });
    say_lines(outcome.told, outcome.failed ? style_.error : "");
    if (outcome.restored.empty()) return;
    // Trailing line feeds go first, so "a\nb\n" becomes "a;b" without a dangling separator.
    std::string files = outcome.restored;
    while (!files.empty() && files.back() == '\n') files.pop_back();
    for (char &c : files)
        if (c == '\n') c = ';';
    // Appended, so a second undo adds its sentence after the first instead of replacing it.
    app_.undone += (app_.undone.empty() ? "" : " ") +
                   front::trf("undo.told", "the operator undid earlier changes: %s", files.c_str());
}

} // namespace repl
