// The largest model reply the library takes in, and what follows from it
// for stored answers. A reply is held whole in memory (and its answer in the
// conversation and the transcript), so an endpoint that never stops must not
// take the process's memory with it.
#pragma once

#include <cstddef>
#include <optional>

namespace tw {

inline constexpr std::size_t default_reply_limit = std::size_t{64} << 20;

// TARNWICK_MAX_REPLY_BYTES when it is set (a whole number of bytes from 1
// up), else the default; nothing when the variable holds anything else.
std::optional<std::size_t> reply_limit() noexcept;

} // namespace tw
