// Text that leaves the process is valid UTF-8: every well-formed sequence
// passes byte for byte, every ill-formed one becomes U+FFFD. Peers reject a
// JSON body holding a stray Latin-1 byte, so one bad byte in a tool's output
// must not cost the whole request.
#pragma once

#include <cstddef>
#include <string_view>

namespace mcp {

// U+FFFD REPLACEMENT CHARACTER.
inline constexpr std::string_view replacement = "\xEF\xBF\xBD";

struct Utf8Sequence {
    std::size_t length; // at least 1
    bool valid;
};

// The sequence that begins at p (a byte from 0x80 up), with left bytes
// readable from p on. An ill-formed sequence's length is that of its maximal
// subpart (the lead byte and the continuation bytes that still fit it), so
// each one is replaced by one U+FFFD, as the Unicode standard recommends,
// and a truncated character costs one replacement, not one per byte.
inline Utf8Sequence utf8_sequence(const unsigned char *p, std::size_t left) noexcept {
    const unsigned char lead = p[0];
    std::size_t need;
    // The second byte's range excludes overlong forms, surrogates and code
    // points past U+10FFFF; later bytes are plain continuation bytes.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {1, false};
    }
    std::size_t n = 1;
    for (; n < need && n < left; ++n) {
        if (p[n] < low || p[n] > high) break;
        low = 0x80, high = 0xBF;
    }
    return {n, n == need};
}

// Hands text to add(bytes, n) in runs, as the inside of a JSON string when
// Escape (quote, backslash and bytes below 0x20 escaped, \n \r \t in their
// short forms, the others as \u00XX) or else as it stands, with every
// ill-formed UTF-8 sequence replaced by U+FFFD. False as soon as add
// returns false.
template <bool Escape, class Add> bool put_text(std::string_view text, Add &&add) {
    // What a byte asks for: 0 nothing (it joins the run), 1 an escape, 2 a
    // check of the multi-byte sequence it begins.
    static constexpr auto kinds = [] {
        struct Table {
            unsigned char of[256] = {};
        } t;
        for (int c = 0x80; c < 256; ++c) t.of[c] = 2;
        if (Escape) {
            for (int c = 0; c < 0x20; ++c) t.of[c] = 1;
            t.of[static_cast<unsigned char>('"')] = t.of[static_cast<unsigned char>('\\')] = 1;
        }
        return t;
    }();
    static constexpr char hex[] = "0123456789abcdef";
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t size = text.size();
    std::size_t run = 0; // where the bytes not yet handed over begin
    for (std::size_t i = 0; i < size;) {
        const unsigned char c = bytes[i];
        const unsigned char kind = kinds.of[c];
        if (kind == 0) {
            ++i;
            continue;
        }
        std::size_t skip = 1;
        if (kind == 2) {
            Utf8Sequence seq = utf8_sequence(bytes + i, size - i);
            if (seq.valid) {
                i += seq.length;
                continue;
            }
            skip = seq.length;
        }
        if (i > run && !add(text.data() + run, i - run)) return false;
        if (kind == 2) {
            if (!add(replacement.data(), replacement.size())) return false;
        } else {
            char esc[6] = {'\\', static_cast<char>(c), '0', '0', hex[c >> 4], hex[c & 15]};
            std::size_t n = 2;
            switch (c) {
            case '"': case '\\': break;
            case '\n': esc[1] = 'n'; break;
            case '\r': esc[1] = 'r'; break;
            case '\t': esc[1] = 't'; break;
            default: esc[1] = 'u', n = 6;
            }
            if (!add(esc, n)) return false;
        }
        i += skip;
        run = i;
    }
    return size == run || add(text.data() + run, size - run);
}

} // namespace mcp
