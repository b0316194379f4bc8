// Turns a palette into terminal escapes: 24-bit colour where the terminal
// says it has it, else the nearest of its 256, 16 or 8 colours.
#include "repl/style.hpp"

#include "platform/owned_buf.hpp"
#include "tarnwick.h"
#include "terminal_colors.hpp"

namespace repl {

bool make_style(const char *theme, Style &style, std::string &error) {
    tw_theme t{};
    tw::OwnedBuf err;
    bool known = tw_theme_load(theme, &t, err.get()) == 0;
    if (!known) {
        error = err.c_str();
        tw_theme_load(nullptr, &t, err.get());
    }
    style = Style{};
    int colors = front::terminal_colors();
    style.color = colors != 0;
    if (!style.color) return known;
    style.accent = "\x1b[1m" + front::color_escape(t.vivid, colors);
    style.soft = front::color_escape(t.vivid_dim, colors);
    style.dim = "\x1b[2m";
    style.error = "\x1b[31m";
    style.added = "\x1b[32m";
    style.removed = "\x1b[31m";
    style.hunk = "\x1b[36m";
    style.reset = "\x1b[0m";
    return known;
}

} // namespace repl
