// Cutting answers into messages on character boundaries.
#include "gateways/telegram_chunk.hpp"

namespace tw::telegram {
namespace {

// The longest UTF-8 character has three bytes after its first.
constexpr std::size_t continuation_max = 3;

bool continues_character(char byte) noexcept { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

} // namespace

std::size_t chunk_length(std::string_view rest) noexcept {
    if (rest.size() <= chunk_limit) return rest.size();
    std::size_t start = chunk_limit;
    while (start > chunk_limit - continuation_max && continues_character(rest[start])) --start;
    if (start == chunk_limit) return chunk_limit;
    // Bytes that are not UTF-8 here have no character boundary to keep.
    if (continues_character(rest[start])) return chunk_limit;
    std::size_t line_break = rest.substr(0, start).rfind('\n');
    if (line_break != std::string_view::npos && line_break + 1 >= chunk_limit / 2) return line_break + 1;
    return start;
}

} // namespace tw::telegram
