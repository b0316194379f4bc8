// Interface colours from a palette, and fitting colours to a terminal:
// darkening below a brightness limit, pushing one colour's brightness away
// from another's, and the nearest colour number of an 8/16/256-colour terminal.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "platform/fail.hpp"
#include "tarnwick.h"

namespace {

// Palettes are looked up by name and their eight colours sorted by luma, so a theme's roles come
// from position in that order, with the strongest chroma among the middle ones as the accent. The
// adjusting calls move a colour in place by quarter steps until its luma meets the caller's bound
// or a step count runs out, then return what was reached. Terminal matching takes squared RGB
// distance to a fixed table, or to a cube entry with a grey ramp as fallback. Limits and
// differences passed in are on the luma scale, not 0 to 255.
constexpr const char *kDefaultPalette = "Delphinium";
constexpr std::size_t kMaxListed = 256;

// Rec. 601 luma scaled by 1000: 0 to 255000.
int luma(const tw_color &c) { return 299 * c.r + 587 * c.g + 114 * c.b; }

int chroma(const tw_color &c) {
    return std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b});
}

int distance2(const tw_color &a, const tw_color &b) {
    int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
    return dr * dr + dg * dg + db * db;
}

// Truncation lets repeated steps reach 0 (2, 1, 0), so black is always attainable.
unsigned char darker(unsigned char c) { return static_cast<unsigned char>(3 * c / 4); }

// The added 1 keeps values near the top moving: 254 gives 254 + 0 + 1 = 255, where it would
// otherwise stall. The minimum holds 255 in range.
unsigned char lighter(unsigned char c) {
    return static_cast<unsigned char>(std::min(255, c + (255 - c) / 4 + 1));
}

const tw_palette *find_palette(const char *name) {
    for (std::size_t i = 0; i < tw_palette_count; ++i)
        if (std::strcmp(tw_palettes[i].name, name) == 0) return &tw_palettes[i];
    return nullptr;
}

// Standard colours of terminals with fewer than 256 colours.
constexpr std::array<tw_color, 16> kAnsi16 = {{
    {0x00, 0x00, 0x00}, {0x80, 0x00, 0x00}, {0x00, 0x80, 0x00}, {0x80, 0x80, 0x00},
    {0x00, 0x00, 0x80}, {0x80, 0x00, 0x80}, {0x00, 0x80, 0x80}, {0xc0, 0xc0, 0xc0},
    {0x80, 0x80, 0x80}, {0xff, 0x00, 0x00}, {0x00, 0xff, 0x00}, {0xff, 0xff, 0x00},
    {0x00, 0x00, 0xff}, {0xff, 0x00, 0xff}, {0x00, 0xff, 0xff}, {0xff, 0xff, 0xff},
}};

// The six levels of each channel in the 256-colour cube.
constexpr std::array<int, 6> kCubeLevels = {0, 95, 135, 175, 215, 255};

// Rounds down to the level at or below c, not to the closest one: 134 gives step 1 (95), although
// 135 is a level.
std::size_t cube_step(unsigned char c) {
    std::size_t step = 0;
    while (step + 1 < kCubeLevels.size() && kCubeLevels[step + 1] <= c) ++step;
    return step;
}

short color_256(const tw_color &c) {
    std::size_t r = cube_step(c.r), g = cube_step(c.g), b = cube_step(c.b);
    tw_color step = {static_cast<unsigned char>(kCubeLevels[r]), static_cast<unsigned char>(kCubeLevels[g]),
                     static_cast<unsigned char>(kCubeLevels[b])};
    // 3072 is 3 * 32 * 32, an average miss of 32 per channel. (100, 100, 100) misses 95 by 5 each,
    // distance 75, and becomes 16 + 36 + 6 + 1 = 59.
    if (distance2(c, step) <= 3072) return static_cast<short>(16 + 36 * r + 6 * g + b);
    int sum = c.r + c.g + c.b;
    // Without this cap a sum of 744 would give 232 + (248 - 8) / 10 = 256, past the last colour
    // number.
    if (sum > 743) return 255;
    // Only the channel sum counts here. (90, 90, 90) gives 232 + 82 / 10 = 240. A colour that
    // failed the distance test sums to at least 56, so the offset can't go negative.
    return static_cast<short>(232 + (sum / 3 - 8) / 10);
}

// The strict comparison keeps the lower number on a tie. table_size must not exceed 16, the length
// of kAnsi16.
short color_ansi(const tw_color &c, std::size_t table_size) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < table_size; ++i)
        if (distance2(c, kAnsi16[i]) < distance2(c, kAnsi16[best])) best = i;
    return static_cast<short>(best);
}

} // namespace

extern "C" TW_API int tw_theme_load(const char *name, tw_theme *theme, tw_buf *err) noexcept {
    if (!name || !*name) name = kDefaultPalette;
    const tw_palette *palette = find_palette(name);
    if (!palette) return tw::fail(err, "theme: unknown palette '%s' (%zu known)", name, tw_palette_count);
    // Checked after the lookup, so an unknown name is reported through err even when theme is
    // null, while a null theme alone returns -1 with no message.
    if (!theme) return -1;
    std::array<tw_color, 8> sorted;
    std::copy(std::begin(palette->colors), std::end(palette->colors), sorted.begin());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const tw_color &a, const tw_color &b) { return luma(a) < luma(b); });
    // The most colourful of the middle five; the darker one wins a tie.
    const tw_color *vivid = &sorted[2];
    for (std::size_t i = 3; i < 7; ++i)
        if (chroma(sorted[i]) > chroma(*vivid)) vivid = &sorted[i];
    theme->name = palette->name;
    theme->darkest = sorted[0];
    theme->second_darkest = sorted[1];
    theme->lightest = sorted[7];
    theme->vivid = *vivid;
    theme->vivid_dim = {static_cast<unsigned char>(2 * vivid->r / 3), static_cast<unsigned char>(2 * vivid->g / 3),
                        static_cast<unsigned char>(2 * vivid->b / 3)};
    return 0;
}

extern "C" TW_API size_t tw_theme_list(const char *const **names, size_t *count) noexcept {
    // Static because callers receive a pointer to it; it stays valid after the return and must not
    // be freed.
    static const char *listed[kMaxListed];
    std::size_t n = std::min(tw_palette_count, kMaxListed);
    for (std::size_t i = 0; i < n; ++i) listed[i] = tw_palettes[i].name;
    if (names) *names = listed;
    if (count) *count = n;
    return n;
}

// Returns the luma reached. White with a limit of 200000 takes one step to 191 per channel and
// returns 191000. Seventeen steps turn 255 into 0, so 40 are enough for a limit of 0 or more.
extern "C" TW_API int tw_color_darken(tw_color *color, int limit) noexcept {
    if (!color) return 0;
    for (int step = 0; step < 40 && luma(*color) > limit; ++step)
        *color = {darker(color->r), darker(color->g), darker(color->b)};
    return luma(*color);
}

// Equal lumas count as "not darker", so the colour is lightened. Once it reaches black or white
// further steps change nothing, so the result can be below min_diff and callers need to compare
// it.
extern "C" TW_API int tw_color_separate(tw_color *color, const tw_color *other, int min_diff) noexcept {
    if (!color || !other) return 0;
    const int other_luma = luma(*other);
    auto difference = [&] { return std::abs(luma(*color) - other_luma); };
    if (difference() >= min_diff) return difference();
    // The direction is fixed by the lumas before any change.
    const bool darken = other_luma > luma(*color);
    for (int step = 0; step < 64; ++step) {
        if (darken)
            *color = {darker(color->r), darker(color->g), darker(color->b)};
        else
            *color = {lighter(color->r), lighter(color->g), lighter(color->b)};
        if (difference() >= min_diff) break;
    }
    return difference();
}

extern "C" TW_API short tw_color_rgb(unsigned char r, unsigned char g, unsigned char b, short colors) noexcept {
    const tw_color c = {r, g, b};
    if (colors >= 256) return color_256(c);
    // Counts from 16 to 255 use the full table; anything lower, including zero or negative, uses
    // the first eight. Pure red is 9 with sixteen colours and 1 with eight.
    return color_ansi(c, colors > 15 ? 16 : 8);
}
