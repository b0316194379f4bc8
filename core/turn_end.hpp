// The line a turn that ended without an answer leaves in the conversation
// and the transcript: how it ended and what it had already changed. A
// conversation taken up again then still alternates between user and
// assistant, and the model learns that a file was edited before the end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tw {

// What one call of a changing tool acted on, as "edit a.txt" or "run make":
// the tool's name and its path, command or task argument when it has one.
std::string change_label(const char *tool, const char *arguments);

// "(cancelled)" or "(turn failed: ERROR)", and with changes "(cancelled
// after: edit a.txt, run make)" or "(turn failed: ERROR; after: ...)"; five
// are named, the rest counted. The error is cut to one short line.
std::string unanswered_note(bool cancelled, std::string_view error, const std::vector<std::string> &changes);

} // namespace tw
