// Where the Telegram gateway cuts a long answer into messages.
#pragma once

#include <cstddef>
#include <string_view>

namespace tw::telegram {

// Message text per sendMessage request.
constexpr std::size_t chunk_limit = 3500;

// The length of the next message taken from the front of rest: all of it
// when it fits, else chunk_limit bytes unless that cuts a UTF-8 character
// (which the Bot API refuses). A character would be cut: the message ends
// after its last line break when that keeps at least half of it, otherwise
// just before the character. Never 0 for a rest that is not empty.
std::size_t chunk_length(std::string_view rest) noexcept;

} // namespace tw::telegram
