// Taking the last turns back, the same way at the prompt (/undo) and after
// a one-shot run (--undo): show what they changed, ask, restore.
#pragma once

#include <functional>
#include <string>

#include "tarnwick.h"

namespace front {

struct UndoOutcome {
    std::string told;      // for the operator last: nothing to undo, left alone, what was put back, or why not
    std::string restored;  // the "restored PATH" and "removed PATH" lines, empty when nothing was put back
    bool failed = false;   // told is an error
};

// Shows the diff of the last `turns` turns through show, asks agree with
// the question, and restores them when it says yes.
UndoOutcome undo_turns(tw_undo *undo, unsigned turns, const std::function<void(const std::string &)> &show,
                       const std::function<bool(const std::string &question)> &agree);

} // namespace front
