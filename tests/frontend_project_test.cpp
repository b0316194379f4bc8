// What the tarnwick executable takes in from where it runs, through real runs
// of build/tarnwick against a loopback chat endpoint: the AGENTS.md files
// of the person and the project in the system message, and piped standard
// input beside a -p task.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "frontend_support.hpp"

using fronttest::answer_reply;
using fronttest::Ran;
using fronttest::run_tarnwick;

namespace {

// A home with the person's AGENTS.md, above a project whose root (holding
// .git) has one, as have the folder the run starts in and one below it.
struct Project : ::testing::Test {
    twtest::TempDir dir; // HOME
    // Shared by all runs of one test, so its requests pile up; the tests read the last one to see
    // the run they just made.
    twtest::HttpServer server;
    std::string home, root, work;

    // Gives each AGENTS.md its own wording, so a search in the system message shows which of the
    // files were taken in.
    void SetUp() override {
        char real[PATH_MAX];
        // The working directory a process reads back has its symbolic links resolved. The expected
        // headings contain full paths, so they must be built from the resolved form too, or they
        // would not match where the temporary folder lies behind a link.
        ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
        home = real;
        root = home + "/proj";
        work = root + "/src";
        // Parents stand before their children, as mkdir creates a single level.
        for (const std::string &folder : {home + "/.tarnwick", root, root + "/.git", work, work + "/deeper"})
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
        twtest::write_file(home + "/.tarnwick/AGENTS.md", "home rules\n");
        // Lies between the home folder and the project root; a search that climbs past the root
        // would pick it up.
        twtest::write_file(home + "/AGENTS.md", "above the root\n");
        twtest::write_file(root + "/AGENTS.md", "root rules\n");
        twtest::write_file(work + "/AGENTS.md", "src rules\n");
        twtest::write_file(work + "/deeper/AGENTS.md", "nested below\n");
    }

    // Queues exactly one answer, so a run is expected to make one request, and starts the program
    // in work. An input of nullopt means nothing is piped, which differs from piping an empty
    // string.
    Ran run(std::vector<std::string> extra, std::optional<std::string> input = std::nullopt) {
        server.push(answer_reply("done"));
        std::vector<std::string> args = {"--no-config", "--endpoint", server.url("/v1/chat/completions"), "--model",
                                         "m", "-p", "go"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_tarnwick(dir, args, {}, std::move(input), work);
    }

    // Reads the most recent request. No request and no system message both give an empty string,
    // in which the searches for expected text fail.
    std::string system_message() {
        auto requests = server.requests();
        if (requests.empty()) return "";
        return fronttest::last_message(requests.back().body, "system").value_or("");
    }
};

// Tests search for the heading and the file's text as one string, which also proves that the text
// directly follows the heading of its own path.
std::string heading(const std::string &path) { return "# Instructions from " + path + "\n\n"; }

TEST_F(Project, InstructionsGoFromHomeThenRootDownToTheWorkingDirectory) {
    // The project root is marked by .git as a folder or, in a worktree, a file.
    for (bool git_file : {false, true}) {
        if (git_file) {
            // rmdir works here because the folder was created empty; the name has to be free
            // before a file can take it.
            ASSERT_EQ(::rmdir((root + "/.git").c_str()), 0);
            twtest::write_file(root + "/.git", "gitdir: /elsewhere\n");
        }
        Ran ran = run({});
        ASSERT_EQ(ran.code, 0) << ran.err;
        std::string system = system_message();
        std::size_t at_home = system.find(heading(home + "/.tarnwick/AGENTS.md") + "home rules\n");
        std::size_t at_root = system.find(heading(root + "/AGENTS.md") + "root rules\n");
        std::size_t at_work = system.find(heading(work + "/AGENTS.md") + "src rules\n");
        ASSERT_NE(at_home, std::string::npos) << git_file << system;
        ASSERT_NE(at_root, std::string::npos) << git_file << system;
        ASSERT_NE(at_work, std::string::npos) << git_file << system;
        // The nearer a file is to the working directory, the later it stands in the message.
        EXPECT_LT(at_home, at_root);
        EXPECT_LT(at_root, at_work);
        EXPECT_EQ(system.find("above the root"), std::string::npos) << system;
        EXPECT_EQ(system.find("nested below"), std::string::npos) << system;
        // The built-in text still opens the message.
        EXPECT_EQ(system.rfind("You are Tarnwick", 0), 0u) << system;
        // Files taken in whole must not cause a status line.
        EXPECT_EQ(ran.err.find("instructions"), std::string::npos) << ran.err;
    }

    // The flag drops the home file as well as the project's. The word "rules" occurs in all three
    // files, so the built-in text must not contain it or this check would fail.
    Ran ran = run({"--no-project-instructions"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(system_message().find("rules"), std::string::npos) << system_message();
    EXPECT_EQ(system_message().find("# Instructions from"), std::string::npos) << system_message();
}

TEST_F(Project, WithoutARepositoryOnlyTheWorkingDirectoryCounts) {
    ASSERT_EQ(::rmdir((root + "/.git").c_str()), 0);
    // Looks for a .git above the test's own tree, which would give the run a project root after
    // all. Starting from /tmp/t1 it tests /tmp/t1, then /tmp, and stops at the empty string.
    for (std::string dir = home; !dir.empty(); dir.resize(dir.find_last_of('/')))
        if (twtest::file_exists(dir + "/.git")) GTEST_SKIP() << "the test folder lies in a repository: " << dir;
    Ran ran = run({});
    ASSERT_EQ(ran.code, 0) << ran.err;
    std::string system = system_message();
    // The home file does not depend on finding a project; only the folders above the working
    // directory drop out.
    EXPECT_NE(system.find("home rules"), std::string::npos) << system;
    EXPECT_NE(system.find(heading(work + "/AGENTS.md") + "src rules\n"), std::string::npos) << system;
    EXPECT_EQ(system.find("root rules"), std::string::npos) << system;
}

// Lines "NAME line N" making up bytes bytes.
std::string lines_of(const std::string &name, std::size_t bytes) {
    std::string text;
    // Overshoots and is then cut to the exact size, so the last line may be incomplete. The 20000
    // bytes for "src" end in the middle of a line.
    for (int n = 0; text.size() < bytes; ++n) text += name + " line " + std::to_string(n) + "\n";
    return text.substr(0, bytes);
}

TEST_F(Project, OverTheBoundTheNearestFilesWin) {
    // Together more than 32768 bytes: the nearer file is kept whole and leaves 32768 - 20000 =
    // 12768 for the root's file.
    const std::string src = lines_of("src", 20000), top = lines_of("root", 20000);
    twtest::write_file(work + "/AGENTS.md", src);
    twtest::write_file(root + "/AGENTS.md", top);
    twtest::write_file(home + "/.tarnwick/AGENTS.md", lines_of("home", 200));
    Ran ran = run({});
    ASSERT_EQ(ran.code, 0) << ran.err;
    std::string system = system_message();
    EXPECT_NE(system.find(heading(work + "/AGENTS.md") + src), std::string::npos);
    // The root's file gives the rest of the 32 KiB, cut after a whole line.
    std::size_t at_root = system.find(heading(root + "/AGENTS.md"));
    ASSERT_NE(at_root, std::string::npos);
    // The root's text runs from the end of its heading to the blank line before the next one,
    // which belongs to work.
    std::size_t kept = system.find("\n\n# Instructions from", at_root + 1) - at_root - heading(root + "/AGENTS.md").size();
    EXPECT_LE(kept, 32768u - src.size());
    // Root lines are 14 bytes long at that point, and the last whole one within 12768 ends at
    // 12756. One line less would be 12742, below the lower bound of 12748, so 12756 is the one
    // length that passes. The margin is also too small for the headings to count towards the
    // limit.
    EXPECT_GT(kept, 32768u - src.size() - 20);
    EXPECT_EQ(top.compare(0, kept, system, at_root + heading(root + "/AGENTS.md").size(), kept), 0);
    EXPECT_EQ(system[at_root + heading(root + "/AGENTS.md").size() + kept - 1], '\n');
    EXPECT_EQ(system.find("home line"), std::string::npos);
    EXPECT_NE(ran.err.find("tarnwick: instructions " + root + "/AGENTS.md cut to " + std::to_string(kept) + " bytes"),
              std::string::npos)
        << ran.err;
    EXPECT_NE(ran.err.find("tarnwick: instructions left out (at most 32768 bytes in all): " + home +
                           "/.tarnwick/AGENTS.md\n"),
              std::string::npos)
        << ran.err;
}

TEST_F(Project, FilesThatAreNoTextAreSkippedWithAStatusLineEach) {
    // The file has to go first, since mkdir fails on a name that exists. A folder then stands
    // where the program expects a file.
    ASSERT_EQ(::unlink((home + "/.tarnwick/AGENTS.md").c_str()), 0);
    ASSERT_EQ(::mkdir((home + "/.tarnwick/AGENTS.md").c_str(), 0755), 0);
    // In UTF-8 the byte 0xE9 must be followed by two continuation bytes, and here comes a space.
    // The space also ends the hex escape, which would otherwise swallow any hex digits after it.
    twtest::write_file(root + "/AGENTS.md", "caf\xe9 in Latin-1\n");
    Ran ran = run({});
    ASSERT_EQ(ran.code, 0) << ran.err;
    std::string system = system_message();
    // An unusable file costs only itself: the run succeeds and the remaining file is still taken
    // in.
    EXPECT_NE(system.find("src rules"), std::string::npos) << system;
    EXPECT_EQ(system.find(heading(root + "/AGENTS.md")), std::string::npos) << system;
    EXPECT_EQ(system.find(heading(home + "/.tarnwick/AGENTS.md")), std::string::npos) << system;
    EXPECT_NE(ran.err.find("tarnwick: instructions " + home + "/.tarnwick/AGENTS.md skipped: not a regular file\n"),
              std::string::npos)
        << ran.err;
    EXPECT_NE(ran.err.find("tarnwick: instructions " + root + "/AGENTS.md skipped: not UTF-8 text\n"),
              std::string::npos)
        << ran.err;
}

// Numbered lines "line 1" to "line count".
std::string numbered_lines(int count) {
    std::string text;
    for (int n = 1; n <= count; ++n) text += "line " + std::to_string(n) + "\n";
    return text;
}

TEST_F(Project, PipedInputGoesWithTheTaskUnderAHeading) {
    // A single line beyond the byte limit, to show that input is cut between lines and not within
    // one.
    const std::string wide(70000, 'x');
    // Input without a final line feed gets one, and blank input counts as none. The closing note
    // names the first line left out: 2001 after 2000 kept lines, and 2 where the wide second line
    // is dropped whole. The binary sample passes its length of 6 because a plain literal would end
    // at the first zero byte.
    struct Case {
        const char *name;
        std::optional<std::string> input;
        std::string task; // the user message the endpoint sees
        // Where this is nullptr, standard error is not checked.
        const char *status;
    } cases[] = {
        {"diff", std::string("--- a/f\n+++ b/f\n"), "go\n\n# Standard input\n\n--- a/f\n+++ b/f\n", nullptr},
        {"no final line feed", std::string("one line"), "go\n\n# Standard input\n\none line\n", nullptr},
        {"/dev/null", std::nullopt, "go", nullptr},
        {"empty", std::string(), "go", nullptr},
        {"blank", std::string(" \n\n"), "go", nullptr},
        {"too many lines", numbered_lines(2500),
         "go\n\n# Standard input\n\n" + numbered_lines(2000) + "[standard input: stopped at line 2001]\n", nullptr},
        {"too many bytes", "short\n" + wide + "\n",
         "go\n\n# Standard input\n\nshort\n[standard input: stopped at line 2]\n", nullptr},
        {"binary", std::string("PK\x03\x04\0\0", 6), "go", "tarnwick: standard input not attached: it is binary\n"},
    };
    for (const Case &c : cases) {
        Ran ran = run({"--no-project-instructions"}, c.input);
        ASSERT_EQ(ran.code, 0) << c.name << ": " << ran.err;
        // last_message gives an optional, so a request without a user message compares unequal
        // instead of being read as empty text.
        EXPECT_EQ(fronttest::last_message(server.requests().back().body, "user"), c.task) << c.name;
        if (c.status) {
            EXPECT_NE(ran.err.find(c.status), std::string::npos) << c.name << ": " << ran.err;
        }
    }
}

} // namespace
