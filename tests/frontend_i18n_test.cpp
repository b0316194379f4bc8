// The tarnwick executable in other languages and colours, through real runs
// of build/tarnwick: --locale and the environment choosing the catalogue,
// catalogue texts that would be unsafe as formats, the program's English
// texts against en.msg, and --list-themes on a pipe and on a terminal
// (played by script(1)).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <vector>

#include "frontend_support.hpp"

using fronttest::Ran;
using fronttest::run_tarnwick;

namespace {

// The caller's language settings would decide the language of every run.
class FrontendI18n : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char *name : {"TARNWICK_LOCALE", "TARNWICK_LOCALE_DIR", "LC_ALL", "LC_MESSAGES", "LANG",
                                 "NO_COLOR", "COLORTERM"})
            guards_.push_back(std::make_unique<twtest::EnvGuard>(name, std::nullopt));
    }
    twtest::TempDir dir_;

  private:
    std::vector<std::unique_ptr<twtest::EnvGuard>> guards_;
};

struct LanguageCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    const char *out; // expected in standard output
    const char *err; // expected in standard error
};

TEST_F(FrontendI18n, OptionOrEnvironmentChoosesTheLanguage) {
    const char *german_help = "Aufruf: tarnwick [Optionen]\n";
    const char *german_row = "  --config PFAD         diese Konfigurationsdatei statt der üblichen lesen\n";
    const LanguageCase cases[] = {
        {"locale_option", {"--locale", "de", "--help"}, {}, 0, german_row, ""},
        {"locale_inline", {"--locale=de", "--help"}, {}, 0, german_help, ""},
        {"lang_variable", {"--help"}, {"LANG=de_DE.UTF-8"}, 0, german_row, ""},
        {"default_locale", {"--help"}, {"LANG=C.UTF-8"}, 0, "usage: tarnwick [options]\n", ""},
        {"option_beats_environment", {"--locale", "en", "--help"}, {"LANG=de_DE.UTF-8"}, 0,
         "  --list-themes         list the colour palettes with their colours and exit\n", ""},
        // "--locale" here is the task of -p, not an option.
        {"value_of_another_option", {"-p", "--locale", "--help"}, {"LANG=C"}, 0, "usage: tarnwick", ""},
        {"error_before_the_option", {"--bogus", "--locale", "de"}, {}, 2, "",
         "tarnwick: unbekannte Option '--bogus' (siehe --help)\n"},
        {"error_with_translated_value", {"--locale", "de", "--config"}, {}, 2, "",
         "tarnwick: --config braucht PFAD\n"},
        {"language_without_catalogue", {"--locale", "fr", "--version"}, {}, 0, "tarnwick ",
         "tarnwick: no texts for the language 'fr'; English is shown\n"},
    };
    for (const auto &c : cases) {
        Ran run = run_tarnwick(dir_, c.args, c.env);
        EXPECT_EQ(run.code, c.code) << c.name << ": " << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << c.name << ": " << run.out;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << c.name << ": " << run.err;
    }
}

struct HostileCase {
    const char *name;
    const char *text; // of error.unknown_option in a German catalogue
    const char *shown;
};

// A catalogue in a directory anyone may write to must not choose what
// printf reads: its text is used only with exactly the English conversions.
TEST_F(FrontendI18n, CatalogueTextIsAFormatOnlyWithTheEnglishConversions) {
    const char *english = "tarnwick: unknown option '--bogus' (see --help)\n";
    const HostileCase cases[] = {
        {"writes_through_n", "%s%s%n", english},
        {"reads_an_extra_argument", "%s %s", english},
        {"another_type", "Option %d", english},
        {"numbered_argument", "%1$s", english},
        {"width_added", "%-40s", english},
        {"lone_percent", "100% '%s'", english},
        {"no_conversion", "keine Option", english},
        {"same_conversions", "schlechte Option '%s'", "tarnwick: schlechte Option '--bogus'\n"},
        {"percent_sign", "100%% falsch: %s", "tarnwick: 100% falsch: --bogus\n"},
    };
    for (const auto &c : cases) {
        twtest::TempDir catalogues;
        twtest::write_file(catalogues.file("de.msg"),
                           std::string("error.unknown_option = ") + c.text + "\nhelp.usage = %n%s%n\n");
        std::string locale_dir = "TARNWICK_LOCALE_DIR=" + catalogues.path();
        Ran run = run_tarnwick(dir_, {"--locale", "de", "--bogus"}, {locale_dir});
        EXPECT_EQ(run.code, 2) << c.name;
        EXPECT_EQ(run.err, c.shown) << c.name;
        // A text that is not a format is shown as it stands.
        run = run_tarnwick(dir_, {"--locale", "de", "--help"}, {locale_dir});
        EXPECT_EQ(run.code, 0) << c.name;
        EXPECT_EQ(run.out.rfind("%n%s%n\n", 0), 0u) << c.name << ": " << run.out;
    }
}

// The text of a run of adjacent C++ string literals ("a " "b" is "a b").
std::string literal_text(const std::string &literals) {
    static const std::regex literal(R"re("((?:[^"\\]|\\.)*)")re");
    std::string out;
    for (std::sregex_iterator it(literals.begin(), literals.end(), literal), end; it != end; ++it) {
        std::string body = (*it)[1].str();
        for (std::size_t i = 0; i < body.size(); ++i) {
            if (body[i] == '\\' && i + 1 < body.size()) {
                char c = body[++i];
                out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
            } else {
                out += body[i];
            }
        }
    }
    return out;
}

// The front-end passes every text with its English form ("repl.cancelled",
// "cancelled"); that form is what shows when a translation's conversions do
// not fit, so it must be en.msg's text, and every key must be in en.msg.
TEST_F(FrontendI18n, EnglishTextsInTheProgramAreThoseOfTheEnglishCatalogue) {
    const std::string root = std::string(TW_TEST_SOURCE_DIR) + "/..";
    tw_i18n_add_dir((root + "/share/locale").c_str());
    ASSERT_EQ(tw_i18n_load(nullptr, "en"), 0);
    static const char missing[] = "";
    static const std::regex pair(R"re("([a-z]+(?:\.[a-z_]+)+)"\s*,\s*((?:"(?:[^"\\]|\\.)*"\s*)+))re");
    std::size_t checked = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root + "/frontend")) {
        if (entry.path().extension() != ".cpp") continue;
        const std::string source = twtest::read_file(entry.path().string());
        for (std::sregex_iterator it(source.begin(), source.end(), pair), end; it != end; ++it) {
            const std::string key = (*it)[1].str();
            const char *text = tw_td(key.c_str(), missing);
            std::string where = entry.path().filename().string() + ": " + key;
            if (text == missing) ADD_FAILURE() << where << " is not in en.msg";
            else EXPECT_EQ(literal_text((*it)[2].str()), text) << where;
            ++checked;
        }
    }
    EXPECT_GT(checked, 0u);
}

TEST_F(FrontendI18n, ListThemesOnAPipeGivesTheNamesWithTheConfiguredOneMarked) {
    twtest::write_file(dir_.file("summer.conf"), "theme = Summer\n");
    Ran run = run_tarnwick(dir_, {"--config", dir_.file("summer.conf"), "--list-themes"});
    EXPECT_EQ(run.code, 0) << run.err;
    std::string want;
    for (std::size_t i = 0; i < tw_palette_count; ++i)
        want += std::string(tw_palettes[i].name) + (i == 36 ? " (in use)\n" : "\n");
    ASSERT_NE(want.find("\nSummer (in use)\n"), std::string::npos);
    EXPECT_EQ(run.out, want);

    // No configuration: the default palette. An unknown one: said, none marked.
    run = run_tarnwick(dir_, {"--no-config", "--list-themes", "--locale", "de"});
    EXPECT_NE(run.out.find("\nDelphinium (in Gebrauch)\n"), std::string::npos) << run.out;
    twtest::write_file(dir_.file("odd.conf"), "theme = summer\n");
    run = run_tarnwick(dir_, {"--config", dir_.file("odd.conf"), "--list-themes"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "tarnwick: theme: unknown palette 'summer' (42 known)\n");
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 42);
    EXPECT_EQ(run.out.find("(in use)"), std::string::npos);
}

// Runs build/tarnwick args on a terminal made by script(1), with env set.
std::optional<std::string> on_terminal(const twtest::TempDir &dir, const std::string &args,
                                       const std::vector<std::string> &env) {
    tw::SpawnOptions o;
    o.argv = {"script", "-qec", "'" + fronttest::tarnwick() + "' " + args, "/dev/null"};
    o.cwd = dir.path();
    o.extra_env = env;
    o.extra_env.push_back("HOME=" + dir.path());
    o.stdin_mode = tw::ChildStdin::Null;
    o.stderr_mode = tw::ChildStderr::Merge;
    twtest::Finished done = twtest::run_to_end(o);
    if (!done.started || done.code != 0) return std::nullopt;
    return done.output;
}

struct TerminalCase {
    const char *name;
    std::vector<std::string> env;
    int colors; // the count the swatches are fitted to; 0: no colour at all
};

// The escape that paints the darkest colour of the default palette.
std::string darkest_background(int colors) {
    tw_theme t{};
    tw_theme_load(nullptr, &t, nullptr);
    const tw_color &c = t.darkest;
    if (colors > 256)
        return "\x1b[48;2;" + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" + std::to_string(c.b) +
               "m";
    int n = tw_color_rgb(c.r, c.g, c.b, static_cast<short>(colors));
    return colors == 256 ? "\x1b[48;5;" + std::to_string(n) + "m" : "\x1b[" + std::to_string(40 + n) + "m";
}

TEST_F(FrontendI18n, ListThemesFitsTheSwatchesToTheTerminal) {
    if (!on_terminal(dir_, "--version", {"TERM=dumb"}))
        GTEST_SKIP() << "script(1) cannot make a terminal here";
    const TerminalCase cases[] = {
        {"truecolor", {"TERM=xterm-256color", "COLORTERM=truecolor"}, 1 << 24},
        {"colors_256", {"TERM=xterm-256color"}, 256},
        {"colors_8_from_terminfo", {"TERM=xterm"}, 8},
        {"no_color", {"TERM=xterm-256color", "COLORTERM=truecolor", "NO_COLOR=1"}, 0},
        {"dumb_terminal", {"TERM=dumb"}, 0},
    };
    for (const auto &c : cases) {
        auto out = on_terminal(dir_, "--no-config --list-themes", c.env);
        ASSERT_TRUE(out) << c.name;
        std::size_t at = out->find("Delphinium");
        ASSERT_NE(at, std::string::npos) << c.name << ": " << *out;
        std::string line = out->substr(at, out->find('\n', at) - at);
        if (!c.colors) {
            EXPECT_EQ(out->find('\x1b'), std::string::npos) << c.name << ": " << *out;
            EXPECT_EQ(out->rfind("Alpine\r\n", 0), 0u) << c.name << ": " << *out;
            continue;
        }
        EXPECT_EQ(out->rfind("42 colour palettes:\r\n  Alpine ", 0), 0u) << c.name << ": " << *out;
        EXPECT_EQ(out->compare(at - 2, 2, "* "), 0) << c.name;
        // Darkest first, after the name column.
        EXPECT_EQ(line.find(darkest_background(c.colors) + "   "), 13u) << c.name << ": " << line;
        EXPECT_NE(line.find("\x1b[0m (in use)"), std::string::npos) << c.name << ": " << line;
    }
}

} // namespace
