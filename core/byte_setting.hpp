// Sizes in bytes that the environment may set, read one way for all of them.
#pragma once

#include <cstddef>
#include <optional>

namespace tw {

// The environment variable name as a whole number of bytes from 1 up; the
// fallback when it is unset; nothing when it holds anything else.
std::optional<std::size_t> byte_setting(const char *name, std::size_t fallback) noexcept;

} // namespace tw
