// Copying the plain bytes of a JSON string literal, those that need no
// decoding, in blocks: they are most of any string, and a byte at a time is
// what made reading long texts slow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mcp {

// Copies the bytes from p on that are neither a quote nor a backslash, up to
// end at most, to out, and returns how many it copied. Whole blocks are
// stored, so up to 15 bytes past that count may be written: out needs room
// for the bytes from p to end. No byte at or past end is read.
inline std::size_t copy_plain_run(const char *p, const char *end, char *out) noexcept {
    const char *const start = p;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), block);
        unsigned stops = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash))));
        if (stops) return static_cast<std::size_t>(p - start) + static_cast<std::size_t>(__builtin_ctz(stops));
        p += 16;
        out += 16;
    }
#else
    // Eight bytes at a time: a word holds a stop when one of its bytes, xored
    // with the stop, is zero; the bytes of that word are then gone through
    // one by one.
    constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        std::uint64_t q = word ^ (ones * '"'), b = word ^ (ones * '\\');
        if (((q - ones) & ~q & highs) | ((b - ones) & ~b & highs)) break;
        std::memcpy(out, p, 8);
        p += 8;
        out += 8;
    }
#endif
    while (p < end && *p != '"' && *p != '\\') *out++ = *p++;
    return static_cast<std::size_t>(p - start);
}

} // namespace mcp
