// Finding the terminal's colour count from the environment (and terminfo
// through `tput colors` when TERM gives no hint), and colour escapes fitted
// to it.
#include "terminal_colors.hpp"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>

#include "platform/run.hpp"

namespace front {
namespace {

bool env_has(const char *name, const char *word) {
    const char *v = std::getenv(name);
    return v && std::strstr(v, word);
}

// The number `tput colors` prints; nullopt when tput could not run or
// printed none (as for a terminal terminfo does not know).
std::optional<int> tput_colors() {
    tw::SpawnOptions o;
    o.argv = {"tput", "colors"};
    o.stdin_mode = tw::ChildStdin::Inherit;
    o.stderr_mode = tw::ChildStderr::Null;
    // A number is all there is to read; a tput that prints more is killed.
    tw::RunLimits limits;
    limits.cap = {32, tw::OutputCap::Piece::Cut, tw::OutputCap::Then::Kill};
    std::string text;
    tw::RunResult r = tw::run_to_end(o, limits, [&](std::string_view piece) {
        text.append(piece);
        return true;
    });
    if (r.failure != tw::StartFailure::None) return std::nullopt;
    char *end = nullptr;
    long colors = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str()) return std::nullopt;
    return static_cast<int>(colors);
}

} // namespace

int terminal_colors() {
    const char *no_color = std::getenv("NO_COLOR");
    if ((no_color && *no_color) || !::isatty(STDOUT_FILENO)) return 0;
    if (env_has("COLORTERM", "truecolor") || env_has("COLORTERM", "24bit")) return 1 << 24;
    if (env_has("TERM", "256color")) return 256;
    if (env_has("TERM", "16color")) return 16;
    if (std::optional<int> colors = tput_colors()) {
        if (*colors >= 256) return 256;
        if (*colors >= 16) return 16;
        return *colors >= 8 ? 8 : 0;
    }
    // A terminal terminfo does not know still gets the eight standard ones.
    const char *term = std::getenv("TERM");
    return term && *term && std::strcmp(term, "dumb") != 0 ? 8 : 0;
}

std::string color_escape(const tw_color &c, int colors, bool background) {
    std::string lead = background ? "\x1b[48;" : "\x1b[38;";
    if (colors > 256)
        return lead + "2;" + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" + std::to_string(c.b) +
               "m";
    int n = tw_color_rgb(c.r, c.g, c.b, static_cast<short>(colors));
    if (colors == 256) return lead + "5;" + std::to_string(n) + "m";
    int base = background ? 40 : 30;
    return "\x1b[" + std::to_string(n < 8 ? base + n : base + 60 + n - 8) + "m";
}

} // namespace front
