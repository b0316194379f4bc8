// Text from outside (model replies, tool arguments, file contents, server
// messages) on its way to a terminal. A control byte in it would move the
// cursor, erase what is shown or retitle the window, so the operator could
// be shown one command while another runs. Every such byte is written as a
// backslash, "x" and two lowercase hex digits instead (ESC as \x1b).
#pragma once

#include <string>
#include <string_view>

namespace tw {

// Whether line feeds stay as they are: yes in text shown over several lines
// (answers, observations), no where the text must stay on one line (a
// question to the operator, a status line).
enum class LineFeeds { Keep, Show };

// text with every C0 control byte but the tab, DEL, every C1 control
// character (U+0080 to U+009F, shown by its code point) and every byte that
// is no part of a well-formed UTF-8 character (a terminal outside UTF-8 mode
// takes 0x80 to 0x9F as controls) made visible. With Keep a line feed stays,
// and so does a carriage return right before one: it moves nothing the line
// feed does not.
std::string visible(std::string_view text, LineFeeds feeds);

// Whether text is well-formed UTF-8 throughout (no overlong forms, no
// surrogates, nothing above U+10FFFF, no character cut at its end).
bool well_formed_utf8(std::string_view text);

// The visible form of text that arrives in pieces (a streamed answer): a
// UTF-8 character or a carriage return and line feed cut at the end of one
// piece waits for its rest in the next, so the cut does not change what is
// shown.
class VisiblePieces {
  public:
    explicit VisiblePieces(LineFeeds feeds) : feeds_(feeds) {}

    // What can be shown of everything given so far.
    std::string next(std::string_view piece);
    // The bytes still held back, visible, when no more text is coming.
    std::string rest();

  private:
    LineFeeds feeds_;
    std::string held_;
};

} // namespace tw
