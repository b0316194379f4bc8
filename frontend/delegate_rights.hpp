// A delegate started by a tarnwick that asks before changes: nobody can be
// asked on its behalf, so its changing tools are refused outright.
#pragma once

#include "tarnwick.h"

namespace front {

// Replaces every flagged tool of the registry (the plugins' too, so call it
// after they are loaded) by one that only says why it is refused. The
// replacements change nothing, so they are no longer flagged.
void refuse_changes(tw_registry &registry);

} // namespace front
