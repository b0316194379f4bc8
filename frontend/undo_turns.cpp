// The one flow behind /undo and --undo: the diff, the question, the restore.
#include "undo_turns.hpp"

#include "startup.hpp"
#include "translate.hpp"

namespace front {

UndoOutcome undo_turns(tw_undo *undo, unsigned turns, const std::function<void(const std::string &)> &show,
                       const std::function<bool(const std::string &question)> &agree) {
    UndoOutcome outcome;
    Buf diff;
    // The count returned here, not turns, goes into the question and the restore: if 3 are asked
    // for and 2 comes back, the operator agrees to 2 and 2 are restored.
    int found = tw_undo_show(undo, turns, diff.get());
    // Zero and negative counts both end here, before show or agree is called.
    if (found <= 0) return {tr("undo.nothing", "nothing to undo"), "", false};
    show(std::string(diff.view()));
    std::string question = found == 1 ? tr("undo.ask_one", "undo the last turn? [y/n]")
                                      : trf("undo.ask_many", "undo the last %d turns? [y/n]", found);
    if (!agree(question)) return {tr("undo.left", "nothing was changed"), "", false};
    Buf restored, err;
    outcome.failed = tw_undo_restore(undo, static_cast<unsigned>(found), restored.get(), err.get()) != 0;
    outcome.restored = restored.view();
    // The restored lines stay in front of the error text, so a restore that fails partway still
    // tells what it put back.
    outcome.told = outcome.restored + (outcome.failed ? std::string(err.view()) : "");
    return outcome;
}

} // namespace front
