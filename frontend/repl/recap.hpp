// Where a resumed session left off: its last exchange or two, dimmed and cut
// to a few lines, so the operator knows which conversation goes on.
#pragma once

#include "repl/screen.hpp"
#include "tarnwick.h"

namespace repl {

// The user and assistant messages of conv from its last-but-one user
// message on; nothing when it has no user message.
void show_recent(Screen &screen, const Style &style, const tw_conv &conv);

} // namespace repl
