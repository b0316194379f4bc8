// The registry name of a server's tool: SERVER__TOOL in the characters and
// length every model API accepts.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tw::mcpc {

constexpr std::size_t kMostNameBytes = 64;

// SERVER__TOOL with every character but letters, digits, '_' and '-' made
// '_', cut to 64 bytes; where that name is taken (taken returns true), a
// "_2", "_3", ... suffix replaces its tail.
std::string tool_name(std::string_view server, std::string_view tool,
                      const std::function<bool(const std::string &)> &taken);

} // namespace tw::mcpc
