// The run log: the journal and wire files it writes under "BASE/logs/ID",
// and its silence before it is opened. The log is process-wide, so the test
// of the unopened state comes first in this file.
#include <sys/stat.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/testenv.hpp"
#include "tarnwick.h"

namespace {

using twtest::TempDir;

// Opens the log on temporary directories, writes entries and compares the files with the exact
// text expected. The open directory is shared by the whole process and outlives a test, so each
// later test opens its own before writing and asks tw_log_dir() where to read. Failed writes are
// seen from the files alone, as the write calls are not asked for a result.
TEST(Log, DoesNothingUntilOpened) {
    if (tw_log_active()) GTEST_SKIP() << "the log was opened earlier in this process";
    TempDir tmp;
    EXPECT_EQ(tw_log_dir(), nullptr);
    tw_logf("tool", "%s", "x");
    // This call is handed a usable directory, so an inactive log is the one reason for it to write
    // nothing.
    tw_log_wire(tmp.path().c_str(), "request", "{}", 2);
    EXPECT_FALSE(twtest::file_exists(tmp.file("wire.jsonl")));
    EXPECT_FALSE(twtest::file_exists(tmp.file("session.log")));
    EXPECT_EQ(tw_log_open(tmp.path().c_str(), nullptr), -1);
    EXPECT_EQ(tw_log_open(nullptr, "r1"), -1);
    EXPECT_EQ(tw_log_active(), 0);
    EXPECT_EQ(tw_log_dir(), nullptr);
}

TEST(Log, OpenCreatesEveryDirectoryPrivately) {
    TempDir tmp;
    std::string base = tmp.file("x");
    ASSERT_EQ(tw_log_open(base.c_str(), "r1"), 0);
    EXPECT_EQ(tw_log_active(), 1);
    ASSERT_NE(tw_log_dir(), nullptr);
    EXPECT_EQ(std::string(tw_log_dir()), base + "/logs/r1");
    for (const std::string &dir : {base, base + "/logs", base + "/logs/r1"}) {
        struct stat st {};
        ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    EXPECT_EQ(tw_log_open(nullptr, "r2"), -1); // stays on the previous directory
    EXPECT_EQ(std::string(tw_log_dir()), base + "/logs/r1");
    ASSERT_EQ(tw_log_open(base.c_str(), "r2"), 0);
    EXPECT_EQ(std::string(tw_log_dir()), base + "/logs/r2");
}

TEST(Log, JournalEntriesHaveATimestampedHeaderAndAnEmptyLine) {
    TempDir tmp;
    ASSERT_EQ(tw_log_open(tmp.path().c_str(), "run"), 0);
    tw_logf("tool", "%s %s", "echo", "{}");
    tw_logf("tool failed", "%s: %s", "run", "error: x\ny");
    std::string journal = twtest::read_file(std::string(tw_log_dir()) + "/session.log");
    // An entry is a header line, the text and an empty line. Line feeds in the text are not
    // escaped: "x\ny" takes two lines of the journal. regex_match has to cover the whole file, so
    // stray bytes before, between or after the entries fail the test.
    const std::regex entries("\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\] tool\necho \\{\\}\n\n"
                             "\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\] tool failed\nrun: error: x\ny\n\n");
    EXPECT_TRUE(std::regex_match(journal, entries)) << journal;
}

TEST(Log, WireLinesEscapeTheBodyAndCutItAfter262144Bytes) {
    // The cut counts bytes of the body before escaping. A quote and 262143 letters make 262144,
    // which come out as 262145 characters because the quote gains a backslash. The "bytes" value
    // still gives the full 300000. The first body is built with explicit lengths since it contains
    // a NUL.
    struct Case {
        const char *name;
        std::string body;
        std::string shown;
    } cases[] = {
        {"escapes", std::string("\"\\\n\x01\x7f\xc3\xa9\r\t", 9) + std::string(1, '\0') + "z",
         "\\\"\\\\\\n\\u0001\x7f\xc3\xa9\\r\\t\\u0000z"},
        {"cut", "\"" + std::string(299999, 'a'), "\\\"" + std::string(262143, 'a')},
        {"empty", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        ASSERT_EQ(tw_log_open(tmp.path().c_str(), "w"), 0);
        tw_log_wire(tw_log_dir(), "request", c.body.data(), c.body.size());
        // A null body is skipped whatever its size, while the empty but non-null body of the last
        // row does get a line.
        tw_log_wire(tw_log_dir(), "response", nullptr, 5); // no body, no line
        std::string wire = twtest::read_file(std::string(tw_log_dir()) + "/wire.jsonl");
        EXPECT_EQ(wire, "{\"dir\":\"request\",\"bytes\":" + std::to_string(c.body.size()) + ",\"body\":\"" + c.shown +
                            "\"}\n");
    }
}

TEST(Log, UnwritableDirectoryIsSilent) {
    TempDir tmp;
    twtest::write_file(tmp.file("file"), "not a directory");
    // A base that is a regular file cannot hold directories, yet opening succeeds and the log
    // counts as active. A return of 0 is therefore no proof that entries reach the disk.
    ASSERT_EQ(tw_log_open(tmp.file("file").c_str(), "r"), 0);
    EXPECT_EQ(tw_log_active(), 1);
    tw_logf("tool", "%s", "lost");
    tw_log_wire(tw_log_dir(), "request", "{}", 2);
    EXPECT_EQ(twtest::read_file(tmp.file("file")), "not a directory");
    std::string long_base = tmp.path() + "/" + std::string(800, 'd');
    ASSERT_EQ(tw_log_open(long_base.c_str(), "r"), 0);
    // An overlong path is cut to 699 characters instead of being refused.
    EXPECT_EQ(std::string(tw_log_dir()).size(), 699u);
    tw_logf("tool", "%s", "lost too");
}

} // namespace
