// Reading the one string argument of a knowledge tool out of the arguments
// text the model sent.
#pragma once

#include <string>

namespace tw {

// The string member `member` of a JSON object; "" when the text does not
// begin with "{", does not parse, or lacks a string member of that name.
std::string json_string_arg(const char *arguments, const char *member);

// As json_string_arg for a text that begins with "{"; any other text is
// itself the value.
std::string tool_string_arg(const char *arguments, const char *member);

} // namespace tw
