// tarnwick --list-themes: the colour palettes, each with its theme colours.
#pragma once

#include "options.hpp"

namespace front {

// Prints every palette name, one per line, the configured one marked; on a
// colour terminal with a heading and a swatch of its five theme colours.
// Returns the exit status (1 when the configuration cannot be read).
int list_themes(const Options &options);

} // namespace front
