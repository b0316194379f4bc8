// Presentation: the palette and transliteration data against their reference
// tables, theme derivation and colour fitting, and the message catalogues.
#include <gtest/gtest.h>
#include <iconv.h>

#include <clocale>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/testenv.hpp"
#include "platform/owned_buf.hpp"
#include "tarnwick.h"
#include "ui/i18n.hpp"

namespace {

// Builds the path from the TW_TEST_SOURCE_DIR macro, so the data is not looked up by a bare name
// in the current working directory.
std::string data_file(const char *name) { return twtest::read_file(std::string(TW_TEST_SOURCE_DIR) + "/data/" + name); }

std::string hex(const tw_color &c) {
    // Eight bytes fit the result exactly: "#", two hex digits for each of three channels, and the
    // terminator. The digits are lower case and zero padded, which the string comparisons below
    // rely on.
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
    return text;
}

// The casts keep the low eight bits of each shifted value: 0x5586c3 gives 0x55, 0x86 and 0xc3.
tw_color rgb(unsigned value) {
    return {static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 8),
            static_cast<unsigned char>(value)};
}

// ---------------------------------------------------------------- palettes

TEST(Palettes, MatchTheReferenceTable) {
    std::istringstream table(data_file("palettes.md"));
    // A row is a number, a name and exactly eight lower-case colours. Any line that does not fit
    // is skipped without a message, so a mistyped row shows up through the order check or the
    // final row count.
    const std::regex row(R"(^\| (\d+) \| (\w+) \|((?: #[0-9a-f]{6} \|){8})$)");
    const std::regex colour("#[0-9a-f]{6}");
    std::string line;
    std::size_t rows = 0;
    while (std::getline(table, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) continue;
        // The table numbers its rows from 1. Requiring the index to equal the rows seen so far
        // rejects gaps, repeats and reordering, and the bound check has to come before the palette
        // is indexed.
        std::size_t index = std::stoul(m[1]) - 1;
        ASSERT_EQ(index, rows) << line;
        ASSERT_LT(index, tw_palette_count) << line;
        const tw_palette &p = tw_palettes[index];
        EXPECT_STREQ(p.name, m[2].str().c_str()) << "row " << index + 1;
        // The regex iterator keeps iterators into the string it searches, so the matched text is
        // copied into a variable that outlives the loop.
        std::string colours = m[3];
        std::size_t k = 0;
        for (std::sregex_iterator it(colours.begin(), colours.end(), colour), end; it != end; ++it, ++k)
            EXPECT_EQ(hex(p.colors[k]), it->str()) << p.name << " colour " << k + 1;
        ++rows;
    }
    EXPECT_EQ(rows, 42u);
    EXPECT_EQ(tw_palette_count, rows);
}

TEST(Palettes, ListNamesInPaletteOrder) {
    const char *const *names = nullptr;
    size_t count = 0;
    ASSERT_EQ(tw_theme_list(&names, &count), tw_palette_count);
    ASSERT_EQ(count, tw_palette_count);
    // EXPECT_EQ on C strings compares addresses, not text: the list must hand out the very name
    // pointers held in the palette table.
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(names[i], tw_palettes[i].name) << i;
}

// --------------------------------------------------------- transliteration

std::string utf8(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// The C library's own transliteration of one letter to ASCII, which spells
// accented letters as their base letter; "" when it is not available.
std::string libc_ascii(uint32_t cp) {
    iconv_t cd = iconv_open("ASCII//TRANSLIT", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    std::string in = utf8(cp);
    char out[16] = {};
    char *inp = in.data(), *outp = out;
    // iconv advances both pointers and lowers both counts as it works, which is why the result is
    // later taken as the span from out to outp.
    size_t inleft = in.size(), outleft = sizeof out - 1;
    size_t rc = iconv(cd, &inp, &inleft, &outp, &outleft);
    iconv_close(cd);
    // Only the value -1 means failure. A positive result counts irreversible conversions, which is
    // what transliteration produces, so it must be accepted.
    return rc == static_cast<size_t>(-1) ? std::string() : std::string(out, outp);
}

TEST(Decomp, MatchesTheReferenceRangesAndSpellings) {
    std::string reference = data_file("decomp.md");
    std::set<uint32_t> covered;
    std::istringstream lines(reference);
    std::string line;
    std::map<uint32_t, std::string> spelled;
    // The second half of a range is optional: a lone "U+XXXX" leaves group 2 unmatched and is then
    // treated as a range of one.
    const std::regex range(R"(U\+([0-9A-F]{4})(?:–U\+([0-9A-F]{4}))?)");
    const std::regex exception(R"(^\| U\+([0-9A-F]{4}) \| [^|]+ \| (\S+) \|$)");
    while (std::getline(lines, line)) {
        std::smatch m;
        if (line.rfind("Covered:", 0) == 0) {
            for (std::sregex_iterator it(line.begin(), line.end(), range), end; it != end; ++it) {
                uint32_t first = std::stoul((*it)[1], nullptr, 16);
                uint32_t last = (*it)[2].matched ? std::stoul((*it)[2], nullptr, 16) : first;
                // Both ends are included, and the set absorbs overlaps while keeping the code
                // points in ascending order for the walk below.
                for (uint32_t cp = first; cp <= last; ++cp) covered.insert(cp);
            }
        } else if (std::regex_match(line, m, exception)) {
            spelled[std::stoul(m[1], nullptr, 16)] = m[2];
        }
    }
    // These counts guard the parsing itself: if the reference's layout changed and nothing
    // matched, the comparison would otherwise have nothing to check. Equal sizes also let the
    // table and the set be walked in step.
    ASSERT_EQ(covered.size(), 266u);
    ASSERT_EQ(spelled.size(), 28u);
    ASSERT_EQ(tw_decomp_count, 266u);

    // The other letters spell as their base letter; the C library's
    // transliteration in a UTF-8 locale is an independent source for it.
    std::string old_locale = std::setlocale(LC_CTYPE, nullptr);
    // A locale that can be set is not enough, since the transliteration may still be absent or
    // spell differently. The probe with U+00C5 must give a plain "A" before the library is used as
    // a second source.
    bool have_libc = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr && libc_ascii(0xC5) == "A";
    auto it = covered.begin();
    for (size_t i = 0; i < tw_decomp_count; ++i, ++it) {
        const tw_decomp &d = tw_decomp_table[i];
        ASSERT_NE(it, covered.end());
        // The set iterates in ascending order, so record i must hold the i-th smallest covered
        // code point; a missing, extra or misplaced record stops the test here.
        ASSERT_EQ(d.codepoint, *it) << "record " << i;
        if (i > 0) {
            EXPECT_LT(tw_decomp_table[i - 1].codepoint, d.codepoint) << "record " << i;
        }
        auto fixed = spelled.find(d.codepoint);
        // Listed exceptions are compared whole and skip the checks below, which demand exactly one
        // ASCII letter.
        if (fixed != spelled.end()) {
            EXPECT_STREQ(d.ascii, fixed->second.c_str()) << std::hex << "U+" << d.codepoint;
            continue;
        }
        ASSERT_EQ(std::strlen(d.ascii), 1u) << std::hex << "U+" << d.codepoint;
        EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(d.ascii[0]))) << std::hex << "U+" << d.codepoint;
        if (have_libc) {
            EXPECT_EQ(d.ascii, libc_ascii(d.codepoint)) << std::hex << "U+" << d.codepoint;
        }
    }
    // The locale is process-wide state, so it is put back before other tests run.
    std::setlocale(LC_CTYPE, old_locale.c_str());
    // A missing cross-check counts as a failure instead of passing unnoticed.
    EXPECT_TRUE(have_libc) << "no C.UTF-8 transliteration: base letters were not cross-checked";
}

// ------------------------------------------------------------------ themes

TEST(Theme, DerivesFiveColours) {
    // An empty name and a null name both select Delphinium. The single-colour palettes show the
    // limits: with Black every derived colour stays black, while White still gets a dimmed vivid
    // colour, #aaaaaa.
    struct Row {
        const char *name;
        const char *palette, *darkest, *lightest, *second, *vivid, *dim;
    } rows[] = {
        {"", "Delphinium", "#5586c3", "#ffffe6", "#858cd9", "#85c4ed", "#58829e"},
        {nullptr, "Delphinium", "#5586c3", "#ffffe6", "#858cd9", "#85c4ed", "#58829e"},
        {"Black", "Black", "#000000", "#000000", "#000000", "#000000", "#000000"},
        {"White", "White", "#ffffff", "#ffffff", "#ffffff", "#ffffff", "#aaaaaa"},
        {"BlackWhite", "BlackWhite", "#000000", "#ffffff", "#000000", "#000000", "#000000"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.palette);
        // A fresh buffer for each row, so the zero length checked at the end speaks for this load
        // alone.
        tw::OwnedBuf err;
        tw_theme theme{};
        ASSERT_EQ(tw_theme_load(row.name, &theme, err.get()), 0);
        EXPECT_STREQ(theme.name, row.palette);
        EXPECT_EQ(hex(theme.darkest), row.darkest);
        EXPECT_EQ(hex(theme.lightest), row.lightest);
        EXPECT_EQ(hex(theme.second_darkest), row.second);
        EXPECT_EQ(hex(theme.vivid), row.vivid);
        EXPECT_EQ(hex(theme.vivid_dim), row.dim);
        EXPECT_EQ(err->len, 0u);
    }
}

TEST(Theme, UnknownNameLeavesTheRecordAlone) {
    tw::OwnedBuf err;
    tw_theme theme{};
    // A marker value: if the failed load wrote to the record, the name would no longer match. The
    // lookup is case-sensitive, as "delphinium" is refused although "Delphinium" exists.
    theme.name = "untouched";
    EXPECT_EQ(tw_theme_load("delphinium", &theme, err.get()), -1);
    EXPECT_STREQ(err.c_str(), "theme: unknown palette 'delphinium' (42 known)");
    EXPECT_STREQ(theme.name, "untouched");
}

TEST(Colour, DarkenAndSeparate) {
    tw_color white = rgb(0xffffff);
    EXPECT_EQ(tw_color_darken(&white, 0), 0);
    EXPECT_EQ(hex(white), "#000000");

    tw_color c = rgb(0xffffff);
    // Limits are in thousandths of a grey level, so white measures 255000. It already meets this
    // limit and stays unchanged.
    tw_color_darken(&c, 255000);
    EXPECT_EQ(hex(c), "#ffffff");
    // 255 times three quarters is 191.25, cut to 191 or 0xbf; that measures 191000, under the
    // limit of 200000.
    tw_color_darken(&c, 200000); // one step of three quarters is enough
    EXPECT_EQ(hex(c), "#bfbfbf");

    // Differences use the same scale. Grey 128 against white goes through 96 and 72 to 54 (0x36),
    // the first step at least 200000 away, at 201000. Equal greys move apart upwards, 128 to 160,
    // which gives 32000.
    struct Row {
        const char *name;
        unsigned color, other;
        int min_diff;
        const char *expect;
        int expect_diff; // -1: at least min_diff
    } rows[] = {
        {"already apart", 0x000000, 0xffffff, 1000, "#000000", 255000},
        {"white cannot get lighter", 0xffffff, 0xfafafa, 20000, "#ffffff", 5000},
        {"darkened below a brighter other", 0x808080, 0xffffff, 200000, "#363636", -1},
        {"equal luma is lightened", 0x808080, 0x808080, 10000, "#a0a0a0", -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        tw_color color = rgb(row.color);
        const tw_color other = rgb(row.other);
        // Changes the first colour in place and returns the difference reached, which can fall
        // short of the request: white against 0xfafafa stays at 5000 although 20000 was asked for.
        int diff = tw_color_separate(&color, &other, row.min_diff);
        EXPECT_EQ(hex(color), row.expect);
        EXPECT_EQ(hex(other), hex(rgb(row.other)));
        if (row.expect_diff < 0)
            EXPECT_GE(diff, row.min_diff);
        else
            EXPECT_EQ(diff, row.expect_diff);
    }
}

TEST(Colour, TerminalColourNumbers) {
    // The 256-colour numbers follow the xterm layout: a 6x6x6 cube from 16, then greys from 232.
    // 0x5f87af is cube position 1, 2, 3, so 16 + 36 + 12 + 3 = 67; 0x808080 is grey step 12, so
    // 244. With 16 colours pure red takes the bright number 9 instead of 1, and a terminal with no
    // colours gets 0.
    struct Row {
        unsigned color;
        short colors, expect;
    } rows[] = {
        {0xffffff, 256, 231}, {0x5f87af, 256, 67}, {0x808080, 256, 244}, {0x00003c, 256, 233},
        {0xfafafa, 256, 255}, {0x000000, 256, 16}, {0xff0000, 8, 1},     {0xff0000, 16, 9},
        {0xffffff, 8, 7},     {0xffffff, 16, 15},  {0x7f7f7f, 16, 8},    {0x000000, 0, 0},
    };
    for (const Row &row : rows) {
        tw_color c = rgb(row.color);
        EXPECT_EQ(tw_color_rgb(c.r, c.g, c.b, row.colors), row.expect) << hex(c) << " with " << row.colors;
    }
}

// -------------------------------------------------------------- catalogues

class Catalogues : public ::testing::Test {
  protected:
    // Directories and loaded entries are global to the library, so they are cleared on both sides
    // of each test to keep one test's catalogues out of the next.
    void SetUp() override { tw::i18n_reset(); }
    void TearDown() override { tw::i18n_reset(); }
    // Writes <dir>/<code>.msg under the test directory and returns the dir.
    std::string catalogue(const std::string &dir, const std::string &code, const std::string &text) {
        // An existing directory is no error here, so a second call with the same dir adds another
        // language beside the first.
        std::filesystem::create_directories(tmp.file(dir));
        twtest::write_file(tmp.file(dir) + "/" + code + ".msg", text);
        return tmp.file(dir);
    }
    twtest::TempDir tmp;
};

TEST_F(Catalogues, ParseLines) {
    std::string long_key(120, 'k');
    tw_i18n_add_dir(catalogue("a", "en",
                              "# a comment = not an entry\n"
                              "\n"
                              "plain = text\n"
                              "  spaced\t=   padded value \t\r\n"
                              "two = a = b\n"
                              "= no key\n"
                              "no equals sign\n"
                              "empty =\n"
                              "plain = second\n"
                              "raw = \\n \"quoted\"\n" +
                                  long_key + " = long\n")
                        .c_str());
    ASSERT_EQ(tw_i18n_load(nullptr, "en"), 0);
    // An unknown key comes back as itself, so the last two rows prove that those lines made no
    // entry. Only the first "=" separates, blanks around key and value are dropped, and
    // backslashes and quotes stay as written.
    struct Row {
        const char *key, *expect;
    } rows[] = {
        {"plain", "text"}, {"spaced", "padded value"}, {"two", "a = b"},           {"empty", ""},
        {"raw", "\\n \"quoted\""}, {"no equals sign", "no equals sign"}, {"# a comment", "# a comment"},
    };
    for (const Row &row : rows) EXPECT_STREQ(tw_t(row.key), row.expect) << row.key;
    // The 120-character key is found under its first 95 characters, so longer keys are cut to that
    // length.
    EXPECT_STREQ(tw_t(std::string(95, 'k').c_str()), "long");
    // Seven entries include both "plain" lines: a repeated key still takes a slot, but the lookup
    // returns the first one.
    EXPECT_EQ(tw_i18n_count(), 7u);
    EXPECT_STREQ(tw_i18n_key(0), "plain");
    EXPECT_EQ(tw_i18n_key(7), nullptr);
}

TEST_F(Catalogues, ActiveLanguageThenEnglishThenKey) {
    // A directory that does not exist is accepted and must not keep the later one from being
    // searched.
    tw_i18n_add_dir(tmp.file("missing").c_str());
    catalogue("loc", "de", "greeting = Hallo\n");
    tw_i18n_add_dir(catalogue("loc", "en", "greeting = Hello\nonly_en = English only\n").c_str());
    ASSERT_EQ(tw_i18n_load(nullptr, "de"), 0);
    EXPECT_STREQ(tw_i18n_lang(), "de");
    EXPECT_STREQ(tw_t("greeting"), "Hallo");
    EXPECT_STREQ(tw_t("only_en"), "English only");
    EXPECT_STREQ(tw_t("nowhere"), "nowhere");
    EXPECT_STREQ(tw_t(nullptr), "");
    EXPECT_STREQ(tw_td("nowhere", "default"), "default");
    EXPECT_STREQ(tw_td("nowhere", nullptr), "nowhere");
    EXPECT_STREQ(tw_td("greeting", "default"), "Hallo");
    EXPECT_STREQ(tw_td(nullptr, "default"), "default");
    EXPECT_STREQ(tw_td(nullptr, nullptr), "");
    // The two counts are separate: one entry in the active German catalogue, two in the English
    // fallback. "greeting" is in both, and the active text wins.
    EXPECT_EQ(tw_i18n_count(), 1u);
    EXPECT_EQ(tw_i18n_fallback_count(), 2);
    EXPECT_STREQ(tw_i18n_fallback_key(1), "only_en");
    EXPECT_EQ(tw_i18n_fallback_key(2), nullptr);
    EXPECT_EQ(tw_i18n_fallback_key(-1), nullptr);

    // A language without a catalogue of its own is served in English.
    ASSERT_EQ(tw_i18n_load(nullptr, "fr"), 0);
    EXPECT_STREQ(tw_i18n_lang(), "fr");
    // Loading succeeds because English was found, and the requested code stays the active language
    // even with no entries of its own.
    EXPECT_EQ(tw_i18n_count(), 0u);
    EXPECT_STREQ(tw_t("greeting"), "Hello");
}

TEST_F(Catalogues, NothingFound) {
    tw_i18n_add_dir(tmp.file("nowhere").c_str());
    tw::OwnedBuf err;
    EXPECT_EQ(tw_i18n_load(err.get(), "de"), -1);
    // The message counts registered directories, including one that does not exist. After the
    // failure the language reads "en" and lookups return their keys.
    EXPECT_STREQ(err.c_str(), "i18n: no catalogue for 'de' in 1 directories");
    EXPECT_STREQ(tw_i18n_lang(), "en");
    EXPECT_STREQ(tw_t("greeting"), "greeting");
    EXPECT_EQ(tw_i18n_load(nullptr, "de"), -1); // no error buffer: nothing to report into
}

TEST_F(Catalogues, KeepsTheFirst512Entries) {
    std::string text;
    // Keys k0 to k511 fill the 512 slots. Later lines are dropped while the load still reports
    // success, so k512 comes back as its own key.
    for (int i = 0; i < 600; ++i) text += "k" + std::to_string(i) + " = v" + std::to_string(i) + "\n";
    tw_i18n_add_dir(catalogue("big", "en", text).c_str());
    ASSERT_EQ(tw_i18n_load(nullptr, "en"), 0);
    EXPECT_EQ(tw_i18n_count(), 512u);
    EXPECT_STREQ(tw_t("k511"), "v511");
    EXPECT_STREQ(tw_t("k512"), "k512");
}

TEST_F(Catalogues, InitPicksTheLanguage) {
    // The first source that is set and not empty decides, in the order code, TARNWICK_LOCALE,
    // LC_ALL, LC_MESSAGES, LANG. Its value is cut at "_", "." or "@" and put in lower case, so
    // "DE@euro" gives "de". "C" means English and does not fall through to LANG, a value with
    // nothing before the cut also gives "en", and a 21-letter code is cut to 15.
    struct Row {
        const char *code, *tarnwick, *lc_all, *lc_messages, *lang, *expect;
    } rows[] = {
        {nullptr, nullptr, nullptr, nullptr, "de_DE.UTF-8", "de"},
        {nullptr, nullptr, "C", nullptr, "de_DE.UTF-8", "en"},
        {nullptr, nullptr, "C.UTF-8", nullptr, nullptr, "en"},
        {nullptr, nullptr, nullptr, "pt_BR", "de_DE", "pt"},
        {nullptr, "DE@euro", "fr_FR", nullptr, nullptr, "de"},
        {"it", "de", nullptr, nullptr, nullptr, "it"},
        {"", nullptr, nullptr, nullptr, "POSIX", "posix"},
        {nullptr, nullptr, nullptr, nullptr, "_weird", "en"},
        {nullptr, nullptr, nullptr, nullptr, nullptr, "en"},
        {nullptr, "abcdefghijklmnopqrstu", nullptr, nullptr, nullptr, "abcdefghijklmno"},
    };
    std::string dir = catalogue("env", "de", "greeting = Hallo\n");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.expect);
        tw::i18n_reset();
        twtest::EnvGuard dir_env("TARNWICK_LOCALE_DIR", dir);
        // A null in the row is passed on as nullopt, not as an empty string, which keeps an unset
        // variable distinct from an empty one. The guards are named so that they last until the
        // end of the row.
        twtest::EnvGuard a("TARNWICK_LOCALE", row.tarnwick ? std::optional<std::string>(row.tarnwick) : std::nullopt);
        twtest::EnvGuard b("LC_ALL", row.lc_all ? std::optional<std::string>(row.lc_all) : std::nullopt);
        twtest::EnvGuard c("LC_MESSAGES", row.lc_messages ? std::optional<std::string>(row.lc_messages) : std::nullopt);
        twtest::EnvGuard d("LANG", row.lang ? std::optional<std::string>(row.lang) : std::nullopt);
        EXPECT_STREQ(tw_i18n_init(row.code), row.expect);
        EXPECT_STREQ(tw_i18n_lang(), row.expect);
    }
    // TARNWICK_LOCALE_DIR is searched first.
    tw::i18n_reset();
    // Needed again because the guard inside the loop ended with its last row.
    twtest::EnvGuard dir_env("TARNWICK_LOCALE_DIR", dir);
    EXPECT_STREQ(tw_i18n_init("de"), "de");
    EXPECT_STREQ(tw_t("greeting"), "Hallo");
}

// The printf conversions of a text, in order ("%s %zu" gives "s zu").
std::string conversions(const char *text) {
    // Flags, width and precision are matched but not captured, so "%-5.2f" gives "f". "hh" must
    // stand before "h": the first alternative that fits wins, and "%hhd" would otherwise be read
    // as "h" followed by "h". A space is a flag, so "50% off" counts as a conversion "o".
    static const std::regex conversion("%[-+ #0-9.]*(hh|h|ll|l|z|j|t)?([a-zA-Z%])");
    std::string out;
    std::string s = text;
    for (std::sregex_iterator it(s.begin(), s.end(), conversion), end; it != end; ++it)
        out += (*it)[1].str() + (*it)[2].str() + " ";
    return out;
}

// The catalogues the front-end ships: both languages hold the same keys with
// the same formats, and the build tree has them where an executable in the
// build directory looks.
TEST_F(Catalogues, ShippedCataloguesAgree) {
    const std::string built = std::string(TW_BUILD_DIR) + "/share/locale";
    ASSERT_TRUE(twtest::file_exists(built + "/en.msg")) << built;
    tw_i18n_add_dir(built.c_str());
    // Uses EXPECT because gtest's ASSERT macros return without a value and cannot be used in a
    // lambda that returns a map.
    auto formats = [](const char *code) {
        std::map<std::string, std::string> by_key;
        EXPECT_EQ(tw_i18n_load(nullptr, code), 0) << code;
        // The keys come from the active catalogue alone, so one missing in German is not hidden by
        // the English fallback. Repeated keys collapse in the map, which makes it smaller than the
        // entry count checked next.
        for (size_t i = 0; i < tw_i18n_count(); ++i) by_key[tw_i18n_key(i)] = conversions(tw_t(tw_i18n_key(i)));
        EXPECT_EQ(by_key.size(), tw_i18n_count()) << "a key is repeated in " << code << ".msg";
        return by_key;
    };
    auto german = formats("de");
    auto english = formats("en");
    // Two empty maps would compare equal, so this keeps the comparison below from passing on
    // nothing.
    EXPECT_FALSE(english.empty());
    EXPECT_EQ(german, english);
}

} // namespace
