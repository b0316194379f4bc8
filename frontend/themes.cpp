// Listing the palettes: names alone for pipes and NO_COLOR, else a swatch of
// the five theme colours of each in the colours the terminal can show.
#include "exit_codes.hpp"
#include "themes.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "startup.hpp"
#include "terminal_colors.hpp"
#include "translate.hpp"

namespace front {
namespace {

constexpr std::size_t kNameColumn = 13;

// The five theme colours, darkest to lightest, as background blocks.
std::string swatch(const char *palette, int colors) {
    tw_theme t{};
    if (tw_theme_load(palette, &t, nullptr) != 0) return "";
    std::string out;
    for (const tw_color &c : {t.darkest, t.second_darkest, t.vivid_dim, t.vivid, t.lightest})
        out += color_escape(c, colors, true) + "   ";
    return out + "\x1b[0m";
}

} // namespace

int list_themes(const Options &options) {
    auto cfg = std::make_unique<tw_config>();
    if (!read_config(options, *cfg)) return kExitUsage;
    // The palette in use: the configured one, "Delphinium" when none is set.
    tw_theme configured{};
    Buf err;
    if (tw_theme_load(cfg->theme, &configured, err.get()) != 0) status(std::string(err.view()));

    const char *const *names = nullptr;
    std::size_t count = 0;
    tw_theme_list(&names, &count);
    int colors = terminal_colors();
    std::string text;
    if (colors) text = trf("themes.heading", "%zu colour palettes:", count) + "\n";
    for (std::size_t i = 0; i < count; ++i) {
        bool in_use = configured.name && std::strcmp(names[i], configured.name) == 0;
        std::string line = names[i];
        if (colors) {
            line = std::string(in_use ? "* " : "  ") + line;
            if (line.size() < kNameColumn + 2) line.resize(kNameColumn + 2, ' ');
            line += swatch(names[i], colors);
        }
        if (in_use) line += std::string(" ") + tr("themes.in_use", "(in use)");
        text += line + "\n";
    }
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace front
