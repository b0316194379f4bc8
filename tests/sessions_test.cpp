// Session store and folder history: transcripts, metadata, lookups and the
// report, against real files in a fresh directory per test.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/testenv.hpp"
#include "tarnwick.h"

namespace {

using twtest::file_exists;
using twtest::read_file;
using twtest::TempDir;
using twtest::write_file;

struct Buf {
    tw_buf b{};
    ~Buf() { tw_buf_free(&b); }
    std::string str() const { return b.data ? std::string(b.data, b.len) : std::string(); }
};

std::string cwd() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? buf : "?";
}

// Sets a file's access and modification time to `when` seconds since the
// epoch, so ordering by time needs no sleeping.
void set_mtime(const std::string &path, time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

time_t mtime_of(const std::string &path) {
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mtime;
}

std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

tw_session open_session(const std::string &dir, const std::string &id) {
    tw_session s{};
    Buf err;
    EXPECT_EQ(tw_session_open(&s, dir.c_str(), id.c_str(), &err.b), 0) << err.str();
    return s;
}

void append(const tw_session &s, const char *role, const char *text) {
    Buf err;
    ASSERT_EQ(tw_session_append(&s, role, text, &err.b), 0) << err.str();
}

TEST(SessionOpen, RefusesBadArgumentsAndCreatesNothing) {
    TempDir tmp;
    write_file(tmp.file("plain"), "x");
    std::string id63(63, 'i'), id64(64, 'i');
    std::string dir511 = tmp.path();
    while (dir511.size() < 511) dir511 += "/" + std::string(std::min<size_t>(100, 510 - dir511.size()), 'd');
    ASSERT_EQ(dir511.size(), 511u);
    std::string dir512 = dir511 + "d";
    struct Case {
        const char *name;
        const char *dir;
        const char *id;
        std::string message; // empty: succeeds
    } cases[] = {
        {"null dir", nullptr, "sess-a", "session: dir and id are required"},
        {"null id", tmp.path().c_str(), nullptr, "session: dir and id are required"},
        {"id of 63", tmp.path().c_str(), id63.c_str(), ""},
        {"id of 64", tmp.path().c_str(), id64.c_str(), "session: id or dir too long"},
        {"dir of 511", dir511.c_str(), "s", ""},
        {"dir of 512", dir512.c_str(), "s", "session: id or dir too long"},
        {"empty dir", "", "s", "session: cannot create : File name too long"},
        {"dir under a file", (tmp.file("plain") + "/sub").c_str(), "s", ""},
    };
    // The last row's expected text names the dir, which only exists here.
    std::string under_file = tmp.file("plain") + "/sub";
    cases[7].dir = under_file.c_str();
    cases[7].message = "session: cannot create " + under_file + ": Not a directory";

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tw_session s{};
        Buf err;
        int rc = tw_session_open(&s, c.dir, c.id, &err.b);
        if (c.message.empty()) {
            EXPECT_EQ(rc, 0) << err.str();
            EXPECT_TRUE(file_exists(std::string(c.dir) + "/" + c.id + ".jsonl"));
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(err.str(), c.message);
        }
    }
    EXPECT_FALSE(file_exists(tmp.file(id64 + ".jsonl")));
    EXPECT_FALSE(file_exists(tmp.file(id64 + ".meta")));
    EXPECT_EQ(tw_session_open(nullptr, tmp.path().c_str(), "s", nullptr), -1);
}

TEST(SessionOpen, CreatesMissingLevelsAndReopeningRefreshesOnlyTheMeta) {
    TempDir tmp;
    std::string dir = tmp.path() + "/a/b/c";
    tw_session s = open_session(dir, "sess-1");
    EXPECT_STREQ(s.id, "sess-1");
    EXPECT_EQ(std::string(s.dir), dir);
    std::string jsonl = dir + "/sess-1.jsonl", meta = dir + "/sess-1.meta";
    struct stat st{};
    ASSERT_EQ(stat(jsonl.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);

    append(s, "user", "keep me");
    std::string before = read_file(jsonl);
    set_mtime(meta, 1000);
    time_t now = time(nullptr);
    open_session(dir, "sess-1");
    EXPECT_EQ(read_file(jsonl), before);

    std::istringstream lines(read_file(meta));
    std::string cwd_line, created, opened, rest;
    std::getline(lines, cwd_line);
    std::getline(lines, created);
    std::getline(lines, opened);
    EXPECT_FALSE(std::getline(lines, rest));
    EXPECT_EQ(cwd_line, "cwd=" + cwd());
    ASSERT_EQ(created.rfind("created=", 0), 0u);
    ASSERT_EQ(opened.rfind("opened=", 0), 0u);
    EXPECT_EQ(created.substr(8), opened.substr(7));
    EXPECT_GE(std::stol(created.substr(8)), now);
    EXPECT_GE(mtime_of(meta), now);
    // The transient file was moved into place, not left behind.
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"sess-1.jsonl", "sess-1.meta"}));
}

TEST(SessionAppend, WritesOneEscapedLinePerRecord) {
    struct Case {
        const char *name;
        const char *role;
        const char *text;
        const char *line;
    } cases[] = {
        {"plain", "user", "hi", "{\"role\":\"user\",\"text\":\"hi\"}\n"},
        {"empty text", "assistant", "", "{\"role\":\"assistant\",\"text\":\"\"}\n"},
        {"escapes", "observation", "a\nb\tc\"d\x01", "{\"role\":\"observation\",\"text\":\"a\\nb\\tc\\\"d\\u0001\"}\n"},
        {"any role", "x\"y", "z", "{\"role\":\"x\\\"y\",\"text\":\"z\"}\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        tw_session s = open_session(tmp.path(), "s");
        append(s, c.role, c.text);
        EXPECT_EQ(read_file(tmp.file("s.jsonl")), c.line);
    }
}

TEST(SessionAppend, ReportsFailures) {
    TempDir tmp;
    tw_session s = open_session(tmp.path(), "dir");
    std::string transcript = tmp.file("dir.jsonl");
    ASSERT_EQ(unlink(transcript.c_str()), 0);
    ASSERT_EQ(mkdir(transcript.c_str(), 0755), 0);
    tw_session full = s;
    std::snprintf(full.id, sizeof full.id, "full");
    ASSERT_EQ(symlink("/dev/full", tmp.file("full.jsonl").c_str()), 0);

    struct Case {
        const char *name;
        const tw_session *session;
        const char *role;
        std::string message;
    } cases[] = {
        {"transcript is a directory", &s, "user", "session: cannot open " + transcript + ": Is a directory"},
        {"disk full", &full, "user", "session: write failed: No space left on device"},
        {"no session", nullptr, "user", "session: dir and id are required"},
        {"no role", &s, nullptr, "session: role and text are required"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Buf err;
        EXPECT_EQ(tw_session_append(c.session, c.role, "t", &err.b), -1);
        EXPECT_EQ(err.str(), c.message);
    }
}

// Several processes append to one transcript at once; every record must
// arrive whole, on a line of its own, and none may be lost.
TEST(SessionAppend, ConcurrentProcessesNeverInterleaveRecords) {
    TempDir tmp;
    tw_session s = open_session(tmp.path(), "shared");
    constexpr int kProcs = 6, kRecords = 40;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Records larger than a pipe buffer, each filled with its writer's letter.
            std::string text(20000 + p * 1000, static_cast<char>('a' + p));
            std::string role = "p" + std::to_string(p);
            tw_buf err{};
            for (int r = 0; r < kRecords; ++r)
                if (tw_session_append(&s, role.c_str(), text.c_str(), &err) != 0) _exit(1);
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::map<int, int> per_writer;
    std::istringstream lines(read_file(tmp.file("shared.jsonl")));
    std::string line;
    while (std::getline(lines, line)) {
        ASSERT_GT(line.size(), 30u);
        int p = line[10] - '0';
        ASSERT_TRUE(p >= 0 && p < kProcs) << line.substr(0, 40);
        std::string expect = "{\"role\":\"p" + std::to_string(p) + "\",\"text\":\"" +
                             std::string(20000 + p * 1000, static_cast<char>('a' + p)) + "\"}";
        ASSERT_EQ(line, expect) << "record of writer " << p << " is torn";
        ++per_writer[p];
    }
    for (int p = 0; p < kProcs; ++p) EXPECT_EQ(per_writer[p], kRecords) << "writer " << p;
}

TEST(SessionCount, CountsRecordsAndReportsUnreadableTranscripts) {
    TempDir tmp;
    tw_session s{};
    std::snprintf(s.id, sizeof s.id, "never");
    std::snprintf(s.dir, sizeof s.dir, "%s", tmp.path().c_str());
    size_t count = 99;
    Buf err;
    EXPECT_EQ(tw_session_count(&s, &count, &err.b), 0);
    EXPECT_EQ(count, 0u);

    s = open_session(tmp.path(), "three");
    for (const char *text : {"one", "two\nlines", "three"}) append(s, "user", text);
    EXPECT_EQ(tw_session_count(&s, &count, &err.b), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(err.str(), "");

    std::snprintf(s.id, sizeof s.id, "adir");
    ASSERT_EQ(mkdir(tmp.file("adir.jsonl").c_str(), 0755), 0);
    EXPECT_EQ(tw_session_count(&s, &count, &err.b), -1);
    EXPECT_EQ(err.str(), "session: read error on " + tmp.file("adir.jsonl"));
}

} // namespace
