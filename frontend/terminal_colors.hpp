// How many colours the terminal on standard output shows, and the escape
// sequences that set a palette colour on it.
#pragma once

#include <string>

#include "tarnwick.h"

namespace front {

// 1 << 24 when COLORTERM says truecolor or 24bit, else 256, 16 or 8 from
// TERM or `tput colors`. 0 (no colour at all) when NO_COLOR is set and not
// empty, standard output is not a terminal, or the terminal has fewer than 8.
int terminal_colors();

// The escape that sets the foreground (or the background) to c on a
// terminal of colors colours: 24-bit where it has them, else the nearest
// colour number.
std::string color_escape(const tw_color &c, int colors, bool background = false);

} // namespace front
