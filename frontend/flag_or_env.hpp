// A setting given on the command line or, failing that, in an environment
// variable (the way a delegating tarnwick passes its own on).
#pragma once

#include <optional>
#include <string>

namespace front {

// The flag's value, else the variable's when set and not empty; where names
// the one it came from, for a message about a bad value.
std::optional<std::string> flag_or_env(const std::optional<std::string> &flag, const char *flag_name,
                                       const char *variable, std::string &where);

} // namespace front
