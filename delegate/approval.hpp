// What approving a delegation tool lets its delegates do, for the question
// asked before a flagged tool runs: the tool's arguments alone do not say
// that the delegates choose their own tool calls.
#pragma once

#include "tarnwick.h"

namespace tw::delegation {

// One line for the question when tool is one of the delegation tools of
// tw_delegate_register; nullptr for every other tool.
const char *approval_note(const tw_tool &tool) noexcept;

} // namespace tw::delegation
