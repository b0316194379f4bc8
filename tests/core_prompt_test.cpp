// The system prompt: the default text and the expansion of its placeholders
// with the machine's facts, cut to the caller's array.
#include <sys/utsname.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/testenv.hpp"
#include "tarnwick.h"

namespace {

using twtest::EnvGuard;

// Expands templates into an array of a chosen size and compares the text with facts the helpers
// fetch themselves from uname and getcwd. HOME is set or removed through EnvGuard before the
// expansion, so the results do not depend on the user's account. A template is passed over once,
// values are inserted as they are, and the result is cut to fit with its terminator.
std::string expand(const char *tmpl, const char *model, size_t size = 4096) {
    std::vector<char> out(size, '#');
    tw_prompt_expand(tmpl, out.data(), size, model);
    return out.data();
}

std::string os_name() {
    utsname u{};
    EXPECT_EQ(uname(&u), 0);
    return std::string(u.sysname) + " " + u.release;
}

std::string cwd() {
    // A working directory that does not fit in 512 bytes with its NUL makes getcwd return null and
    // fails the check.
    char buf[512];
    EXPECT_NE(getcwd(buf, sizeof buf), nullptr);
    return buf;
}

TEST(Prompt, DefaultFillsOsHomeAndCwd) {
    EnvGuard home("HOME", "/home/tester");
    std::string text = expand(nullptr, "m1");
    // 956 is the length of the default text with its placeholders, and 21 is theirs: 6 for {{os}},
    // 8 for {{home}} and 7 for {{cwd}}. Editing the default text changes the first number.
    EXPECT_EQ(text.size(), 956u - 21u + os_name().size() + std::string("/home/tester").size() + cwd().size());
    EXPECT_EQ(text.rfind("You are Tarnwick, an autonomous agent on a real machine (" + os_name() +
                             ", home /home/tester, working directory " + cwd() + ").",
                         0),
              0u);
    EXPECT_EQ(text.find("{{"), std::string::npos);
    EXPECT_EQ(text.find("m1"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n\nAnswer briefly: the result first, where the files are, then the next step. Use "
                               "the language the user writes in.\n"));
    EXPECT_EQ(expand("", "m1"), text);
    std::vector<char> out(4096);
    tw_prompt_default(out.data(), out.size(), nullptr);
    EXPECT_EQ(std::string(out.data()), text);
}

TEST(Prompt, PlaceholdersExpandExactlyAsWritten) {
    EnvGuard home("HOME", "/h/{{os}}");
    // A placeholder has to match byte for byte: an inner blank, capitals, an unknown name or a
    // missing brace leave the text as it stands. In "{{{os}}}" the inner pair is taken and one
    // brace remains on each side.
    struct Case {
        const char *tmpl;
        const char *model;
        std::string out;
    } cases[] = {
        {"{{model}}", nullptr, "?"},
        {"{{model}}", "m1", "m1"},
        {"[{{home}}]", nullptr, "[/h/{{os}}]"}, // values are not expanded again
        {"{{name}} {{ cwd}} {{CWD}} {cwd} {{cwd}", nullptr, "{{name}} {{ cwd}} {{CWD}} {cwd} {{cwd}"},
        {"{{os}}{{cwd}}", nullptr, os_name() + cwd()},
        {"{{{os}}}", nullptr, "{" + os_name() + "}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tmpl);
        EXPECT_EQ(expand(c.tmpl, c.model), c.out);
    }
}

TEST(Prompt, MissingHomeShowsAQuestionMark) {
    EnvGuard home("HOME", std::nullopt);
    EXPECT_EQ(expand("home={{home}}", nullptr), "home=?");
}

TEST(Prompt, OutputIsCutToTheArray) {
    EnvGuard home("HOME", "/home/tester");
    // The size includes the terminator, so 5 leaves four characters of "abxyzcd". The cut may fall
    // inside an inserted value.
    struct Case {
        const char *tmpl;
        size_t size;
        std::string out;
    } cases[] = {
        {nullptr, 10, "You are T"},
        {nullptr, 1, ""},
        {"ab{{model}}cd", 5, "abxy"},
        {"{{model}}", 3, "xy"},
        {"{{home}}!", 6, "/home"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        // Four marker bytes lie beyond the size passed on, so a write past the end shows up
        // without leaving the vector.
        std::vector<char> out(c.size + 4, '#');
        tw_prompt_expand(c.tmpl, out.data(), c.size, "xyz");
        EXPECT_EQ(std::string(out.data()), c.out);
        EXPECT_EQ(out[c.size], '#'); // nothing written past size
    }
}

} // namespace
