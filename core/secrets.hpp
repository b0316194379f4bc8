// The credentials this process knows, and their removal from what tools
// print: every remembered value becomes "[redacted:NAME]" before a tool's
// output reaches the conversation, the transcript or a log. Values shorter
// than shortest_secret are not remembered, since they would match
// everywhere. Safe to use from several threads.
#pragma once

#include <cstddef>
#include <string_view>

#include "tarnwick.h"

namespace tw {

inline constexpr std::size_t shortest_secret = 8;

// Remembers value under name (the variable or setting it came from); a
// value remembered before keeps its first name.
void remember_secret(std::string_view name, std::string_view value);

// The credentials cfg names: the API key's variable, the delegates' keys
// and their variables, the exits' key variables and the memory key's
// variable, read from the environment now.
void remember_config_secrets(const tw_config &cfg);

// Replaces every remembered value in text, the longest first; returns how
// many were replaced. Throws std::bad_alloc when memory runs out.
std::size_t redact_secrets(tw_buf *text);

} // namespace tw
