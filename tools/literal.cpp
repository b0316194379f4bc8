// The literal finder: the bytes at two rare positions of the text are
// compared with sixteen places of the block at once, and only where both
// match is the whole text compared. Picking rare bytes instead of the first
// and last keeps those full comparisons few in ordinary text and source.
#include "tools/literal.hpp"

#include <cstring>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tw {
namespace {

// How often a byte is met in text and source files, roughly: higher is
// more often.
int commonness(unsigned char c) {
    static constexpr std::string_view letters = "etaoinsrhldcumfpgwybvkxjqz"; // most common first
    if (c == ' ') return 40;
    if (c == '\n' || c == '\t') return 30;
    if (c >= 'a' && c <= 'z') return 29 - static_cast<int>(letters.find(static_cast<char>(c)));
    if (c != 0 && std::strchr("_()[]{};,.=*/-\"'<>:#", c)) return 15;
    if (c >= '0' && c <= '9') return 12;
    if (c >= 'A' && c <= 'Z') return 10;
    return 1;
}

} // namespace

Literal::Literal(std::string_view text) : text_(text) {
    auto rarest_but = [&](std::size_t taken) {
        std::size_t best = taken == 0 ? 1 : 0;
        for (std::size_t i = 0; i < text_.size(); ++i)
            if (i != taken && commonness(static_cast<unsigned char>(text_[i])) <
                                  commonness(static_cast<unsigned char>(text_[best])))
                best = i;
        return best;
    };
    if (text_.size() < 2) return;
    rare1_ = rarest_but(text_.size());
    rare2_ = rarest_but(rare1_);
    if (rare2_ < rare1_) std::swap(rare1_, rare2_);
}

const char *Literal::find(const char *from, const char *end) const noexcept {
    const std::size_t n = text_.size();
    if (from >= end || static_cast<std::size_t>(end - from) < n) return nullptr;
    if (n == 1) return static_cast<const char *>(std::memchr(from, text_[0], static_cast<std::size_t>(end - from)));
#if defined(__SSE2__)
    const __m128i byte1 = _mm_set1_epi8(text_[rare1_]), byte2 = _mm_set1_epi8(text_[rare2_]);
    // Sixteen places at a time, as long as the text fits whole at all of them.
    for (; static_cast<std::size_t>(end - from) >= n + 15; from += 16) {
        const __m128i at1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + rare1_));
        const __m128i at2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + rare2_));
        auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(at1, byte1), _mm_cmpeq_epi8(at2, byte2))));
        for (; mask != 0; mask &= mask - 1) {
            const char *start = from + __builtin_ctz(mask);
            if (std::memcmp(start, text_.data(), n) == 0) return start;
        }
    }
#endif
    return static_cast<const char *>(::memmem(from, static_cast<std::size_t>(end - from), text_.data(), n));
}

} // namespace tw
