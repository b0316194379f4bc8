// Control bytes made visible for the terminal.
#include "platform/visible.hpp"

namespace tw {
namespace {

unsigned char byte_at(std::string_view text, std::size_t i) { return static_cast<unsigned char>(text[i]); }

// How the UTF-8 character at the start of text stands.
struct Character {
    std::size_t length = 0; // its bytes when whole and well-formed, else 0
    bool cut = false;       // the text ends inside a character that was well-formed so far
};

// The well-formed sequences of the Unicode standard: no overlong forms, no
// surrogates, nothing above U+10FFFF.
Character character_at(std::string_view text) {
    unsigned char lead = byte_at(text, 0);
    if (lead < 0x80) return {1, false};
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i == text.size()) return {0, true};
        unsigned char c = byte_at(text, i);
        if (i == 1 ? c < low || c > high : c < 0x80 || c > 0xBF) return {};
    }
    return {length, false};
}

void add_hex(std::string &out, unsigned char c) {
    constexpr char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[c >> 4];
    out += digits[c & 0xF];
}

bool shown_as_is(std::string_view text, std::size_t i, LineFeeds feeds) {
    unsigned char c = byte_at(text, i);
    if (c == '\t' || (c >= 0x20 && c != 0x7F)) return true;
    if (feeds == LineFeeds::Show) return false;
    return c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
}

} // namespace

bool well_formed_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = byte_at(text, i) < 0x80 ? 1 : character_at(text.substr(i)).length;
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string visible(std::string_view text, LineFeeds feeds) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (byte_at(text, i) < 0x80) {
            if (shown_as_is(text, i, feeds)) out += text[i];
            else add_hex(out, byte_at(text, i));
            ++i;
            continue;
        }
        Character character = character_at(text.substr(i));
        if (character.length == 0) {
            add_hex(out, byte_at(text, i++));
        } else if (byte_at(text, i) == 0xC2 && byte_at(text, i + 1) < 0xA0) {
            add_hex(out, byte_at(text, i + 1)); // a C1 control: its code point is its second byte
            i += 2;
        } else {
            out.append(text.substr(i, character.length));
            i += character.length;
        }
    }
    return out;
}

std::string VisiblePieces::next(std::string_view piece) {
    held_.append(piece);
    std::size_t hold = 0;
    // A character is at most four bytes: its lead is among the last three.
    for (std::size_t back = 1; back <= 3 && back <= held_.size() && hold == 0; ++back)
        if (character_at(std::string_view(held_).substr(held_.size() - back)).cut) hold = back;
    if (hold == 0 && feeds_ == LineFeeds::Keep && !held_.empty() && held_.back() == '\r') hold = 1;
    std::string shown = visible(std::string_view(held_).substr(0, held_.size() - hold), feeds_);
    held_.erase(0, held_.size() - hold);
    return shown;
}

std::string VisiblePieces::rest() {
    std::string shown = visible(held_, feeds_);
    held_.clear();
    return shown;
}

} // namespace tw
