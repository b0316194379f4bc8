// tarnwick --undo: after a one-shot run, the last turn of this directory's
// latest session (or of --resume ID) taken back. The diff goes to standard
// output; on a terminal the operator is asked, elsewhere --yes must say so
// beforehand, since a script cannot answer and nothing may change unasked.
#include <cstdio>
#include <memory>
#include <unistd.h>

#include "modes.hpp"
#include "session_choice.hpp"
#include "translate.hpp"
#include "undo_turns.hpp"

namespace front {
namespace {

struct UndoFree {
    void operator()(tw_undo *undo) const noexcept { tw_undo_free(undo); }
};

bool ask_at_terminal(const std::string &question) {
    std::fprintf(stderr, "%s ", question.c_str());
    std::fflush(stderr);
    char line[64] = "";
    if (!std::fgets(line, sizeof line, stdin)) return false;
    return line[0] == 'y' || line[0] == 'Y' || line[0] == 'j' || line[0] == 'J';
}

} // namespace

int run_undo(const Options &options) {
    tw_config cfg;
    if (!read_config(options, cfg)) return 1;
    std::string dir = sessions_dir(cfg);
    if (dir.empty()) {
        status(tr("repl.no_session_dir", "no sessions directory: set HOME or session_dir"));
        return 1;
    }
    Options latest = options;
    latest.continue_last = true;
    std::string id;
    bool found = false;
    if (!session_to_continue(dir, latest, id, found)) return 1;
    if (!found) return 1;
    if (!options.yes && !::isatty(STDIN_FILENO)) {
        status(tr("undo.needs_yes", "not asking without a terminal: pass --yes to undo without a question"));
        return 2;
    }
    Buf err;
    std::unique_ptr<tw_undo, UndoFree> undo(tw_undo_open(dir.c_str(), id.c_str(), err.get()));
    if (!undo) {
        status(std::string(err.view()));
        return 1;
    }
    UndoOutcome outcome = undo_turns(
        undo.get(), 1, [](const std::string &diff) { std::fwrite(diff.data(), 1, diff.size(), stdout); },
        [&](const std::string &question) {
            std::fflush(stdout);
            return options.yes || ask_at_terminal(question);
        });
    const std::string &told = outcome.told;
    if (outcome.failed) status(told);
    else std::printf("%s%s", told.c_str(), !told.empty() && told.back() == '\n' ? "" : "\n");
    return outcome.failed ? 1 : 0;
}

} // namespace front
