// What an endpoint said when it failed, in its own words, and what a failed
// HTTP status usually asks the user to do: the line a user reads must say
// what happened and what to fix.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// The message of a JSON error object in text ({"error":{"message":...}},
// {"error":"..."}, {"message":...} or {"detail":"..."} beside an error), one
// line; empty when text is not such an object.
std::string error_object_message(std::string_view text);

// What a failed reply's body says: its error object's message, else the
// body itself; one line of at most 300 bytes, empty for an empty body.
std::string endpoint_words(std::string_view body);

// The usual cause of a failed status and what to do, or nullptr.
const char *status_hint(long status);

} // namespace tw
