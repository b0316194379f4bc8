// Command scripts: the commands directory, which names are scripts, listing,
// and running real scripts under the silence limit and the output cap.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>

#include "fixtures/testenv.hpp"
#include "host/cmdscript.hpp"
#include "platform/owned_buf.hpp"
#include "tarnwick.h"

namespace {

// Each test gets its own temporary directory, which it passes as the commands directory, so
// scripts from one test cannot show up in another.
struct CmdScriptTest : ::testing::Test {
    twtest::TempDir dir;
    // The body is placed between a shell line and a final line feed. The default mode makes the
    // file executable, and tests pass 0644 to get one that is not.
    void script(const std::string &name, const std::string &body, int mode = 0755) {
        twtest::write_file(dir.file(name), "#!/bin/sh\n" + body + "\n", mode);
    }
    // Short enough that no test waits long, long enough for a slow machine.
    static tw::ScriptLimits quick() {
        tw::ScriptLimits l;
        // The timeout tests spell this value out as "1 s", so their expected messages must change
        // along with it.
        l.silence_ms = 1000;
        return l;
    }
};

TEST(CmdScriptDir, ComesFromTheEnvironment) {
    using Env = std::optional<std::string>;
    struct Case {
        const char *name;
        // std::nullopt stands for an unset variable and "" for one set to nothing. Both must lead
        // to the same fallback.
        Env commands, home;
        int result;
        const char *dir;
    } cases[] = {
        {"commands dir wins", Env("/srv/cmds"), Env("/home/u"), 0, "/srv/cmds"},
        {"empty falls back to home", Env(""), Env("/home/u"), 0, "/home/u/.tarnwick/commands"},
        {"unset falls back to home", std::nullopt, Env("/home/u"), 0, "/home/u/.tarnwick/commands"},
        {"neither", Env(""), Env(""), -1, "untouched"},
        {"neither set", std::nullopt, std::nullopt, -1, "untouched"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        twtest::EnvGuard commands("TARNWICK_COMMANDS_DIR", c.commands);
        twtest::EnvGuard home("HOME", c.home);
        // Refilled for each row, so a failing call that writes to the buffer would be noticed.
        char buf[64] = "untouched";
        EXPECT_EQ(tw_cmdscript_dir(nullptr, buf, sizeof buf), c.result);
        EXPECT_STREQ(buf, c.dir);
    }
    twtest::EnvGuard commands("TARNWICK_COMMANDS_DIR", "/a/long/directory");
    // Seven bytes hold six characters and the terminator, so the path is cut to "/a/lon". The
    // result is still 0 and does not report the cut.
    char small[7];
    EXPECT_EQ(tw_cmdscript_dir(nullptr, small, sizeof small), 0);
    EXPECT_STREQ(small, "/a/lon");
}

TEST_F(CmdScriptTest, OnlyValidExecutableNamesAreScripts) {
    script("deploy-site_v2.sh", "true");
    script("plain.txt", "true", 0644);
    ::mkdir(dir.file("sub").c_str(), 0755);
    // This file exists and is executable, so the 0 expected for "sub/inner" comes from the slash
    // in the name, not from a missing file.
    script("sub/inner", "true");
    struct Case {
        const char *name;
        int exists;
    } cases[] = {
        {"deploy-site_v2.sh", 1}, {"plain.txt", 0}, {"missing", 0}, {"", 0},
        {"sub/inner", 0},         {"..", 0},        {"a..b", 0},    {"deploy site", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(tw_cmdscript_exists(dir.path().c_str(), c.name), c.exists) << c.name;
    EXPECT_EQ(tw_cmdscript_exists(nullptr, "deploy-site_v2.sh"), 0);
    EXPECT_EQ(tw_cmdscript_exists(dir.path().c_str(), nullptr), 0);
}

TEST_F(CmdScriptTest, ListingShowsExecutableEntries) {
    script("alpha", "true");
    script("beta", "true");
    script(".hidden", "true");
    script("notes", "true", 0644);
    ::mkdir(dir.file("tools").c_str(), 0755);
    tw::OwnedBuf out;
    // The three are alpha, beta and the directory tools. The dot file and the file without execute
    // permission are left out.
    EXPECT_EQ(tw_cmdscript_list(dir.path().c_str(), out.get()), 3);
    std::string listed = std::string(out.view());
    for (const char *entry : {"/alpha ", "/beta ", "/tools "}) EXPECT_NE(listed.find(entry), std::string::npos) << entry;
    // The order of entries is left open. Three names found and a total of 7 + 6 + 7 = 20
    // characters leave no room for a fourth entry.
    EXPECT_EQ(listed.size(), std::string("/alpha /beta /tools ").size());
    EXPECT_EQ(tw_cmdscript_list(dir.file("absent").c_str(), out.get()), 0);
}

TEST_F(CmdScriptTest, RepliesDescribeWhatTheScriptDid) {
    script("quiet", "exit 0");
    // A non-zero status is worth a reply even without output, while a silent exit 0 gets the
    // sentence saying there was none.
    script("three", "exit 3");
    // Prints the argument count and the first argument. The count stays 1 for "a b  'c'", so the
    // text arrives whole, with blanks and quotes kept, and null arrives as one empty argument.
    script("argv", "printf '%s|%s' \"$#\" \"$1\"");
    // cat returns only at end of input, so "end" appears before the silence limit only if the
    // script's input is already at its end.
    script("stdin", "cat; echo end");
    script("both", "echo out; echo err >&2; exit 1");
    // The file exists and is executable, but its interpreter does not, so starting it fails. The
    // reply shows this as status 126, the same as for a missing script.
    twtest::write_file(dir.file("badshebang"), "#!/nonexistent/interpreter\n", 0755);
    std::string bad = dir.file("badshebang");
    struct Case {
        const char *name;
        const char *args;
        std::string reply;
    } cases[] = {
        {"quiet", "", "Der Befehl /quiet hat nichts ausgegeben."},
        {"three", nullptr, "Ausgabe von /three:\n\n[exit status 3]\n"},
        {"argv", "one", "Ausgabe von /argv one:\n\n1|one"},
        {"argv", "", "Ausgabe von /argv:\n\n1|"},
        {"argv", nullptr, "Ausgabe von /argv:\n\n1|"},
        {"argv", "a b  'c'", "Ausgabe von /argv a b  'c':\n\n1|a b  'c'"},
        {"stdin", "", "Ausgabe von /stdin:\n\nend\n"},
        {"both", "", "Ausgabe von /both:\n\nout\nerr\n[exit status 1]\n"},
        {"badshebang", "", "Ausgabe von /badshebang:\n\n" + bad + ": No such file or directory\n[exit status 126]\n"},
        {"missing", "", "Ausgabe von /missing:\n\n" + dir.file("missing") +
                            ": No such file or directory\n[exit status 126]\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.args ? c.args : "(null)"));
        tw::OwnedBuf out;
        // The text already in the buffer must survive, which shows that the reply is appended.
        tw_buf_puts(out.get(), "> ");
        // The result is 0 even for scripts that fail or cannot start; the outcome is told in the
        // reply text.
        EXPECT_EQ(tw::slash_script(dir.path().c_str(), c.name, c.args, out.get(), quick()), 0);
        EXPECT_EQ(std::string(out.view()), "> " + c.reply);
    }
    tw::OwnedBuf out;
    EXPECT_EQ(tw_slash_script(dir.path().c_str(), "argv", "x", out.get()), 0);
    EXPECT_EQ(std::string(out.view()), "Ausgabe von /argv x:\n\n1|x");
}

TEST_F(CmdScriptTest, SilentScriptIsKilled) {
    // exec lets sleep take over the shell's process, so there is no separate child left to outlive
    // the kill.
    script("sleepy", "printf partial; exec sleep 30");
    tw::OwnedBuf out, err;
    // A timeout gives -1, with the output so far kept in one buffer and the reason in the other.
    EXPECT_EQ(tw::run_script(dir.path().c_str(), "sleepy", "", out.get(), err.get(), quick()), -1);
    EXPECT_EQ(std::string(out.view()), "partial");
    EXPECT_EQ(std::string(err.view()), "/sleepy: timed out after 1 s");

    script("mute", "exec sleep 30");
    tw::OwnedBuf reply;
    // The same timeout reaches a slash command as text behind "error: ", with result 0.
    EXPECT_EQ(tw::slash_script(dir.path().c_str(), "mute", "", reply.get(), quick()), 0);
    EXPECT_EQ(std::string(reply.view()), "error: /mute: timed out after 1 s");
}

TEST_F(CmdScriptTest, SilenceLimitAppliesToEachWait) {
    // Runs longer than the limit in all, but is never silent that long.
    script("ticker", "for i in 1 2 3 4; do echo $i; sleep 0.2; done");
    tw::ScriptLimits limits;
    // Four pauses of 200 ms add up to about 800 ms, past this limit, while each single one stays
    // 300 ms below it.
    limits.silence_ms = 500;
    tw::OwnedBuf out, err;
    EXPECT_EQ(tw::run_script(dir.path().c_str(), "ticker", "", out.get(), err.get(), limits), 0) << std::string(err.view());
    EXPECT_EQ(std::string(out.view()), "1\n2\n3\n4\n");
}

TEST_F(CmdScriptTest, OutputIsCappedAndTheScriptKilled) {
    const std::string notice = "\n[command output truncated]\n";
    script("flood", "head -c 1000000 /dev/zero | tr '\\0' x; exit 4");
    tw::OwnedBuf out, err;
    // Reaching the cap counts as success. The script's own status 4 is not reported, since it is
    // stopped before it can exit with it.
    EXPECT_EQ(tw_cmdscript_run(dir.path().c_str(), "flood", nullptr, out.get(), err.get()), 0);
    std::string got = std::string(out.view());
    ASSERT_GE(got.size(), notice.size());
    EXPECT_EQ(got.substr(got.size() - notice.size()), notice);
    // The notice comes on top of the cap of 262144 bytes, so it is taken off before comparing.
    EXPECT_LE(got.size() - notice.size(), 262144u);
    EXPECT_EQ(got.find("[exit status"), std::string::npos);
    EXPECT_EQ(std::string(err.view()), "");

    // What the buffer held before the run counts against the cap.
    script("small", "echo hello");
    tw::OwnedBuf full;
    // This leaves 4 bytes of room for the 6 bytes of "hello\n". The expected text holds no part of
    // them, so output that does not fit is dropped whole rather than cut to "hell".
    std::string before(262140, 'p');
    tw_buf_puts(full.get(), before.c_str());
    EXPECT_EQ(tw_cmdscript_run(dir.path().c_str(), "small", "", full.get(), err.get()), 0);
    EXPECT_EQ(std::string(full.view()), before + notice);
}

TEST_F(CmdScriptTest, MissingArgumentsFailWithoutRunning) {
    tw::OwnedBuf out, err;
    EXPECT_EQ(tw_cmdscript_run(nullptr, "x", "", out.get(), err.get()), -1);
    EXPECT_EQ(tw_slash_script(nullptr, "x", "", out.get()), 0);
    // The comparison is exact, so it also shows that the failed run above wrote nothing to the
    // shared buffer.
    EXPECT_EQ(std::string(out.view()), "error: failed");
}

} // namespace
