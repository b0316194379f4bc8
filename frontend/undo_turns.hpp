// Taking the last turns back, the same way at the prompt (/undo) and after
// a one-shot run (--undo): show what they changed, ask, restore.
#pragma once

#include <functional>
#include <string>

#include "tarnwick.h"

namespace front {

// Shows the diff of the last `turns` turns through show, asks agree with
// the question, and restores them when it says yes. Returns what to tell
// the operator last (nothing to undo, left alone, the restored files, or why
// nothing was restored) and sets failed for the outcomes that are errors.
std::string undo_turns(tw_undo *undo, unsigned turns, const std::function<void(const std::string &)> &show,
                       const std::function<bool(const std::string &question)> &agree, bool &failed);

} // namespace front
