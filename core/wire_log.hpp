// The wire log's bounds, and the short form of a request whose earlier
// messages went to the log with an earlier request of the same conversation.
#pragma once

#include <cstddef>
#include <string_view>

namespace tw {

inline constexpr std::size_t default_wire_log_bytes = std::size_t{4} << 20;

// The most a run directory's wire log holds over its two files (wire.jsonl
// and the older wire.1.jsonl): TARNWICK_WIRE_LOG_BYTES, else 4 MiB. A value
// that is not a whole number of bytes from 1 up counts as unset, since
// logging never fails its caller.
std::size_t wire_log_bytes() noexcept;

// One request line of a request of bytes bytes holding messages messages,
// of which those from index from on are new: their text is new_messages.
void log_wire_request(const char *dir, std::size_t bytes, std::size_t messages, std::size_t from,
                      std::string_view new_messages) noexcept;

} // namespace tw
