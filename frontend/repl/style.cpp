// Turns a palette into terminal escapes: 24-bit colour where the terminal
// says it has it, else the nearest of its 256, 16 or 8 colours.
#include "repl/style.hpp"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "tarnwick.h"

namespace repl {
namespace {

bool env_has(const char *name, const char *word) {
    const char *v = std::getenv(name);
    return v && std::strstr(v, word);
}

int terminal_colors() {
    if (env_has("COLORTERM", "truecolor") || env_has("COLORTERM", "24bit")) return 1 << 24;
    if (env_has("TERM", "256color")) return 256;
    if (env_has("TERM", "16color")) return 16;
    return 8;
}

std::string foreground(const tw_color &c, int colors) {
    if (colors > 256)
        return "\x1b[38;2;" + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" + std::to_string(c.b) + "m";
    int n = tw_color_rgb(c.r, c.g, c.b, static_cast<short>(colors));
    if (colors == 256) return "\x1b[38;5;" + std::to_string(n) + "m";
    return "\x1b[" + std::to_string(n < 8 ? 30 + n : 90 + n - 8) + "m";
}

} // namespace

bool color_wanted() {
    const char *no_color = std::getenv("NO_COLOR");
    return ::isatty(STDOUT_FILENO) && !(no_color && *no_color);
}

bool make_style(const char *theme, Style &style, std::string &error) {
    tw_theme t{};
    tw_buf err{};
    bool known = tw_theme_load(theme, &t, &err) == 0;
    if (!known) {
        error = err.data ? err.data : "";
        tw_theme_load(nullptr, &t, &err);
    }
    tw_buf_free(&err);
    style = Style{};
    style.color = color_wanted();
    if (!style.color) return known;
    int colors = terminal_colors();
    style.accent = "\x1b[1m" + foreground(t.vivid, colors);
    style.soft = foreground(t.vivid_dim, colors);
    style.dim = "\x1b[2m";
    style.error = "\x1b[31m";
    style.added = "\x1b[32m";
    style.removed = "\x1b[31m";
    style.hunk = "\x1b[36m";
    style.reset = "\x1b[0m";
    return known;
}

} // namespace repl
