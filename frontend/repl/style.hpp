// Colours of the interactive terminal: escape sequences derived from the
// configured palette, or none at all when NO_COLOR is set or standard output
// is not a terminal.
#pragma once

#include <string>

namespace repl {

struct Style {
    bool color = false;
    std::string accent;    // prompt, tool names: the palette's vivid colour
    std::string soft;      // tool arguments, continuation prompt: vivid, dimmed
    std::string dim;       // reasoning, observations, the status line
    std::string error;     // failed observations, error lines
    std::string added;     // "+" lines of a diff
    std::string removed;   // "-" lines of a diff
    std::string hunk;      // "@@" lines of a diff
    std::string reset;

    // Wraps text in one of the escapes above (text alone without colour).
    std::string paint(const std::string &escape, const std::string &text) const {
        return color && !escape.empty() ? escape + text + reset : text;
    }
};

// The style for the palette called theme (empty: the default palette). False
// with a one-line reason in error for an unknown palette; style is then the
// default palette's.
bool make_style(const char *theme, Style &style, std::string &error);

} // namespace repl
