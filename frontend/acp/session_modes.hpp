// The approval modes as an editor's session modes: their ids are the names
// --approval takes.
#pragma once

#include <string>

#include "approval.hpp"

namespace front::acp {

// The SessionModeState of a session in mode: the current id and every mode
// with its name and description.
std::string modes_json(ApprovalMode current);

} // namespace front::acp
