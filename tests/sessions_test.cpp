// Session store and folder history: transcripts, metadata, lookups and the
// report, against real files in a fresh directory per test.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/testenv.hpp"
#include "platform/owned_buf.hpp"
#include "platform/owner.hpp"
#include "tarnwick.h"

namespace {

using twtest::file_exists;
using twtest::read_file;
using twtest::TempDir;
using twtest::write_file;

std::string str_of(const tw::OwnedBuf &buf) { return std::string(buf.view()); }

// The sessions store this string in their cwd= line, so the tests compare against it instead of a
// literal. If getcwd fails the result is "?".
std::string cwd() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? buf : "?";
}

// Sets a file's access and modification time to `when` seconds since the
// epoch, so ordering by time needs no sleeping.
void set_mtime(const std::string &path, time_t when) {
    // Both times get zero nanoseconds, so a later comparison in whole seconds is exact. A failed
    // ASSERT leaves only this helper, and the calling test goes on.
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// EXPECT is used because ASSERT needs a function that returns void. The zeroed struct makes the
// result 0 when stat fails.
time_t mtime_of(const std::string &path) {
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mtime;
}

// Sorting lets a test compare the names with a fixed list, whatever order the directory is read
// in.
std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names = twtest::names_in(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// A failed open is recorded but does not stop the test, because a function that returns a value
// cannot use ASSERT. The caller then goes on with whatever the session holds.
tw_session open_session(const std::string &dir, const std::string &id) {
    tw_session s{};
    tw::OwnedBuf err;
    EXPECT_EQ(tw_session_open(&s, dir.c_str(), id.c_str(), err.get()), 0) << str_of(err);
    return s;
}

void append(const tw_session &s, const char *role, const char *text) {
    tw::OwnedBuf err;
    ASSERT_EQ(tw_session_append(&s, role, text, err.get()), 0) << str_of(err);
}

// Each limit is tried on both sides: an id of 63 characters and a directory of 511 are accepted,
// one more character is refused. A refusal must return -1 with the exact message.
TEST(SessionOpen, RefusesBadArgumentsAndCreatesNothing) {
    TempDir tmp;
    write_file(tmp.file("plain"), "x");
    std::string id63(63, 'i'), id64(64, 'i');
    // The path is built from components of at most 100 letters, since a single long name would hit
    // the file system's own limit first. From a start of 20, four rounds add 101 each to reach
    // 424, then a slash and 86 letters end at exactly 511. At 510 the last round adds only the
    // slash.
    std::string dir511 = tmp.path();
    while (dir511.size() < 511) dir511 += "/" + std::string(std::min<size_t>(100, 510 - dir511.size()), 'd');
    ASSERT_EQ(dir511.size(), 511u);
    std::string dir512 = dir511 + "d";
    // A regular file stands where a parent directory is needed, so creating the directory fails
    // with "Not a directory".
    std::string under_file = tmp.file("plain") + "/sub";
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
        {"dir under a file", under_file.c_str(), "s", "session: cannot create " + under_file + ": Not a directory"},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tw_session s{};
        tw::OwnedBuf err;
        int rc = tw_session_open(&s, c.dir, c.id, err.get());
        if (c.message.empty()) {
            EXPECT_EQ(rc, 0) << str_of(err);
            // Success is judged by the transcript on disk as well as by the return code.
            EXPECT_TRUE(file_exists(std::string(c.dir) + "/" + c.id + ".jsonl"));
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(str_of(err), c.message);
        }
    }
    // With its suffix the refused id is a name of about 70 characters, which a file system would
    // normally accept. Its absence therefore shows that the length check comes before any file is
    // created.
    EXPECT_FALSE(file_exists(tmp.file(id64 + ".jsonl")));
    EXPECT_FALSE(file_exists(tmp.file(id64 + ".meta")));
    // With neither a session nor an error buffer, the call must still return -1 and not write
    // through either pointer.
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
    // The mask drops the file type bits. What remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);

    // The transcript gets content first, so a reopen that truncated or rewrote it would show up in
    // the comparison below.
    append(s, "user", "keep me");
    std::string before = read_file(jsonl);
    set_mtime(meta, 1000);
    // Taken after the first open and before the second, so a stamp at or above it can only come
    // from the reopen. The meta was set back to 1000 for the same reason.
    time_t now = time(nullptr);
    open_session(dir, "sess-1");
    EXPECT_EQ(read_file(jsonl), before);

    std::istringstream lines(read_file(meta));
    std::string cwd_line, created, opened, rest;
    std::getline(lines, cwd_line);
    std::getline(lines, created);
    std::getline(lines, opened);
    // The fourth read must fail: the meta holds exactly three lines.
    EXPECT_FALSE(std::getline(lines, rest));
    EXPECT_EQ(cwd_line, "cwd=" + cwd());
    ASSERT_EQ(created.rfind("created=", 0), 0u);
    ASSERT_EQ(opened.rfind("opened=", 0), 0u);
    // The offsets skip "created=" (8 characters) and "opened=" (7). The two stamps are equal and
    // not older than now, so reopening writes both afresh.
    EXPECT_EQ(created.substr(8), opened.substr(7));
    EXPECT_GE(std::stol(created.substr(8)), now);
    EXPECT_GE(mtime_of(meta), now);
    // The transient file was moved into place, not left behind.
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"sess-1.jsonl", "sess-1.meta"}));
}

// The role is free text and is escaped like the record's text. A lone byte 0xe9 is not valid UTF-8
// and becomes the replacement character ef bf bd, while the valid three-byte sequence e2 82 ac
// passes unchanged.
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
        {"not UTF-8", "observation", "caf\xe9 \xe2\x82\xac", "{\"role\":\"observation\",\"text\":\"caf\xef\xbf\xbd \xe2\x82\xac\"}\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case means the transcript holds just this one record, so
        // comparing the whole file also catches stray bytes and a missing newline.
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
    // Opening the session created the transcript, so it has to go before a directory can take its
    // name. A directory cannot be opened for writing even by root, which makes this failure
    // independent of the user running the tests.
    ASSERT_EQ(unlink(transcript.c_str()), 0);
    ASSERT_EQ(mkdir(transcript.c_str(), 0755), 0);
    // The copy keeps the directory and changes only the id, so appends go to full.jsonl without
    // that session having been opened.
    tw_session full = s;
    std::snprintf(full.id, sizeof full.id, "full");
    // Writes to /dev/full fail with "No space left on device", which gives a full disk without
    // filling one.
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
        tw::OwnedBuf err;
        EXPECT_EQ(tw_session_append(c.session, c.role, "t", err.get()), -1);
        EXPECT_EQ(str_of(err), c.message);
    }
}

// Several processes append to one transcript at once; every record must
// arrive whole, on a line of its own, and none may be lost.
TEST(SessionAppend, ConcurrentProcessesNeverInterleaveRecords) {
    TempDir tmp;
    tw_session s = open_session(tmp.path(), "shared");
    // Writer p adds 40 records of 20000 + p * 1000 letters, so the sizes run from 20000 to 25000.
    // kProcs must stay at 10 or below, because the check further down reads the writer's number
    // from a single digit.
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
            // _exit ends the child without running destructors or exit handlers. A normal return
            // would carry on with the rest of the test in the child, using the parent's temporary
            // directory.
            _exit(0);
        }
        children.push_back(pid);
    }
    // The transcript is read only after every child has ended. A child exits with 1 at its first
    // failed append, so that shows here before the records are counted.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::map<int, int> per_writer;
    std::istringstream lines(read_file(tmp.file("shared.jsonl")));
    std::string line;
    while (std::getline(lines, line)) {
        // Guards the fixed index and the prefix printed below against a short fragment.
        ASSERT_GT(line.size(), 30u);
        // In {"role":"p0" the digit is at index 10: the opening brace, "role", the colon, a quote
        // and the letter p take indexes 0 to 9.
        int p = line[10] - '0';
        ASSERT_TRUE(p >= 0 && p < kProcs) << line.substr(0, 40);
        // The whole line is rebuilt from the writer's number, so a single foreign letter or a
        // wrong length counts as torn.
        std::string expect = "{\"role\":\"p" + std::to_string(p) + "\",\"text\":\"" +
                             std::string(20000 + p * 1000, static_cast<char>('a' + p)) + "\"}";
        ASSERT_EQ(line, expect) << "record of writer " << p << " is torn";
        ++per_writer[p];
    }
    // Indexing the map yields 0 for a writer that left no line, so a writer lost altogether fails
    // here too.
    for (int p = 0; p < kProcs; ++p) EXPECT_EQ(per_writer[p], kRecords) << "writer " << p;
}

TEST(SessionCount, CountsRecordsAndReportsUnreadableTranscripts) {
    TempDir tmp;
    // The session is filled in by hand because opening it would create the transcript. A
    // transcript that does not exist counts as 0 records and is no error, and the 99 shows that
    // the count really gets written.
    tw_session s{};
    std::snprintf(s.id, sizeof s.id, "never");
    std::snprintf(s.dir, sizeof s.dir, "%s", tmp.path().c_str());
    size_t count = 99;
    tw::OwnedBuf err;
    EXPECT_EQ(tw_session_count(&s, &count, err.get()), 0);
    EXPECT_EQ(count, 0u);

    s = open_session(tmp.path(), "three");
    // The newline in the second text is escaped inside its record, so three appends count as 3,
    // not 4.
    for (const char *text : {"one", "two\nlines", "three"}) append(s, "user", text);
    EXPECT_EQ(tw_session_count(&s, &count, err.get()), 0);
    EXPECT_EQ(count, 3u);
    // The two successful counts must have left the error buffer empty, so the message checked
    // below comes from the failure alone.
    EXPECT_EQ(str_of(err), "");

    std::snprintf(s.id, sizeof s.id, "adir");
    // A directory can be opened for reading but reading it fails, so this reaches the read error,
    // not the case of a missing file.
    ASSERT_EQ(mkdir(tmp.file("adir.jsonl").c_str(), 0755), 0);
    EXPECT_EQ(tw_session_count(&s, &count, err.get()), -1);
    EXPECT_EQ(str_of(err), "session: read error on " + tmp.file("adir.jsonl"));
}


// The text is pasted in as it stands, so callers must pass it already escaped for JSON: "a\\n1"
// here is loaded as an a, a newline and a 1.
std::string record(const std::string &role, const std::string &text) {
    return "{\"role\":\"" + role + "\",\"text\":\"" + text + "\"}\n";
}

// Of the seven lines written, four are restored. The observation, the line that is not JSON and
// the user record without text are skipped, and the load still returns 0.
TEST(SessionLoad, RestoresUserAndAssistantRecordsOnly) {
    TempDir tmp;
    tw_session s = open_session(tmp.path(), "s");
    // A long answer comes back whole, however many line buffers it fills.
    std::string long_answer(100000, 'f');
    write_file(tmp.file("s.jsonl"), record("user", "q1") + record("assistant", "a\\n1") +
                                        record("observation", "tool output") + "not json\n" +
                                        "{\"role\":\"user\"}\n" + record("assistant", long_answer) +
                                        record("user", "q2"));
    tw_conv conv{};
    size_t loaded = 99;
    EXPECT_EQ(tw_session_load(&s, &conv, &loaded), 0);
    struct Want {
        const char *role;
        std::string content;
    } want[] = {{"user", "q1"}, {"assistant", "a\n1"}, {"assistant", long_answer}, {"user", "q2"}};
    ASSERT_EQ(loaded, 4u);
    ASSERT_EQ(conv.count, 4u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(conv.messages[i].role, want[i].role);
        EXPECT_EQ(std::string(conv.messages[i].content), want[i].content);
        EXPECT_EQ(conv.messages[i].name, nullptr);
    }
    // The same conversation is passed in again below, where a missing transcript must load as
    // success with 0 messages.
    tw_conv_free(&conv);

    std::snprintf(s.id, sizeof s.id, "missing");
    EXPECT_EQ(tw_session_load(&s, &conv, &loaded), 0);
    EXPECT_EQ(loaded, 0u);
    EXPECT_EQ(conv.count, 0u);
}

TEST(SessionLoad, SkipsALineLongerThanAnyRecordWholly) {
    TempDir tmp;
    // Records up to twice the reply limit and a little are restored.
    twtest::EnvGuard limit("TARNWICK_MAX_REPLY_BYTES", "1000");
    tw_session s = open_session(tmp.path(), "s");
    // With 25 bytes of JSON around it this record is 2025 bytes long, which fits within 2064,
    // twice the limit of 1000 plus 64.
    std::string fits(2000, 'f');
    // What follows the first 2064 bytes of an overlong line is no record,
    // even when it looks like one.
    const size_t text_start = record("user", "").size() - 3;
    // 2041 letters after the 23 bytes of prefix put the forged record at offset 2064 of the line.
    // A reader that took up again there, instead of after the next newline, would load it as a
    // message.
    std::string too_long = std::string(2064 - text_start, 'x') + R"({"role":"user","text":"forged"})";
    write_file(tmp.file("s.jsonl"), record("user", fits) + record("user", too_long) + record("user", "q2"));
    tw_conv conv{};
    size_t loaded = 0;
    EXPECT_EQ(tw_session_load(&s, &conv, &loaded), 0);
    ASSERT_EQ(loaded, 2u);
    EXPECT_EQ(std::string(conv.messages[0].content), fits);
    EXPECT_STREQ(conv.messages[1].content, "q2");
    tw_conv_free(&conv);
}

// One message as "role|name|tool_call_id|content|tool_calls", "-" for NULL.
std::string shown(const tw_msg &m) {
    // The dash keeps a NULL field apart from an empty one, which shows as nothing between the
    // bars.
    auto text = [](const char *t) { return t ? std::string(t) : std::string("-"); };
    return text(m.role) + "|" + text(m.name) + "|" + text(m.tool_call_id) + "|" + text(m.content) + "|" +
           text(m.tool_calls);
}

std::vector<std::string> shown(const tw_conv &conv) {
    std::vector<std::string> all;
    for (size_t i = 0; i < conv.count; ++i) all.push_back(shown(conv.messages[i]));
    return all;
}

// The conversation log restores every field of every message, skips torn
// lines, finds a record glued to a torn one, and lets a whole conversation
// replace what came before; a session without a log falls back to its
// transcript.
TEST(SessionResume, RestoresTheConversationAsLoggedAndSkipsTornLines) {
    // Log lines name their text "content", while transcript records name it "text".
    const std::string next = "{\"role\":\"user\",\"content\":\"next\"}\n";
    // The cut falls inside a string and there is no newline, so a case can end the line or glue
    // the next record straight onto it.
    const std::string torn = "{\"role\":\"user\",\"content\":\"cu";
    // One line that holds a full conversation discards all that was logged before it. Cut to its
    // first 20 bytes, it must discard nothing, and the message glued behind it must still be
    // found.
    const std::string whole = "{\"conversation\":[{\"role\":\"system\",\"content\":\"short\"}]}\n";
    // These are the four messages saved below, as they must come back. The assistant's content is
    // left NULL there and returns as an empty string, while unset names and call ids return as
    // NULL.
    const std::vector<std::string> logged = {
        "system|-|-|be \"brief\"\n\tplease|-",
        "user|-|-|q|-",
        "assistant|-|-||[{\"id\":\"c1\",\"type\":\"function\",\"function\":{\"name\":\"echo\",\"arguments\":\"{}\"}}]",
        "tool|echo|c1|x\ny\xc3\xa9|-",
    };
    const std::vector<std::string> with_next = {logged[0], logged[1], logged[2], logged[3], "user|-|-|next|-"};
    const std::vector<std::string> replaced = {"system|-|-|short|-"};
    struct Case {
        const char *name;
        std::string after; // appended to the log after the saved conversation
        std::vector<std::string> want;
    } cases[] = {
        {"saved", "", logged},
        {"message_after", next, with_next},
        {"torn_line", torn + "\n" + next, with_next},
        {"glued_to_torn", torn + next, with_next},
        {"not_json", "garbage\n{\"role\":\"user\"}\n" + next, with_next},
        {"whole_replaces", next + whole, replaced},
        {"whole_glued_to_torn", torn + whole, replaced},
        {"message_after_torn_whole", whole.substr(0, 20) + next, with_next},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        tw_session s = open_session(tmp.path(), "s");
        tw::Owner<tw_conv, tw_conv_free> conv;
        tw_msg messages[4] = {};
        messages[0].role = const_cast<char *>("system");
        messages[0].content = const_cast<char *>("be \"brief\"\n\tplease");
        messages[1].role = const_cast<char *>("user");
        messages[1].content = const_cast<char *>("q");
        messages[2].role = const_cast<char *>("assistant");
        messages[2].tool_calls = const_cast<char *>(
            "[{\"id\":\"c1\",\"type\":\"function\",\"function\":{\"name\":\"echo\",\"arguments\":\"{}\"}}]");
        messages[3].role = const_cast<char *>("tool");
        messages[3].name = const_cast<char *>("echo");
        messages[3].tool_call_id = const_cast<char *>("c1");
        messages[3].content = const_cast<char *>("x\ny\xc3\xa9");
        for (const tw_msg &m : messages) ASSERT_EQ(tw_conv_add(conv.get(), &m), 0);
        tw::OwnedBuf err;
        ASSERT_EQ(tw_session_save_conversation(&s, conv.get(), err.get()), 0) << str_of(err);
        // The save has written the log, and this puts it back with the case's extra bytes at the
        // end, as if later writes had followed or been cut off.
        write_file(tmp.file("s.conv"), read_file(tmp.file("s.conv")) + c.after);
        tw::Owner<tw_conv, tw_conv_free> restored;
        // This message must be gone afterwards: a usable log replaces the whole conversation and
        // is not added to it.
        ASSERT_EQ(tw_conv_push(restored.get(), "system", nullptr, "replaced by the log"), 0);
        size_t loaded = 0;
        // The result tells the source: 1 for the log, 0 for the transcript and -1 for missing
        // arguments.
        EXPECT_EQ(tw_session_resume(&s, restored.get(), &loaded), 1);
        EXPECT_EQ(shown(*restored.get()), c.want);
        // The system message is not counted, so the four saved messages give 3 and the replaced
        // conversation gives 0.
        EXPECT_EQ(loaded, c.want.size() - 1);
    }

    TempDir tmp;
    tw_session s = open_session(tmp.path(), "old");
    append(s, "user", "q1");
    append(s, "observation", "seen");
    append(s, "assistant", "a1");
    // A log with nothing but a torn line counts as no log. The transcript is used, the system
    // message already present stays first, and the observation is left out, so 2 are loaded.
    write_file(tmp.file("old.conv"), torn);
    tw::Owner<tw_conv, tw_conv_free> conv;
    ASSERT_EQ(tw_conv_push(conv.get(), "system", nullptr, "sys"), 0);
    size_t loaded = 0;
    EXPECT_EQ(tw_session_resume(&s, conv.get(), &loaded), 0);
    EXPECT_EQ(shown(*conv.get()), (std::vector<std::string>{"system|-|-|sys|-", "user|-|-|q1|-", "assistant|-|-|a1|-"}));
    EXPECT_EQ(loaded, 2u);
    EXPECT_EQ(tw_session_resume(nullptr, conv.get(), &loaded), -1);
    EXPECT_EQ(tw_session_save_conversation(&s, nullptr, nullptr), -1);
}

// sess-b wins at 2000 although newer entries exist: notes.jsonl lacks the prefix, sess-c.meta has
// the wrong suffix and sess-dir.jsonl is a directory.
TEST(SessionLatest, PicksTheNewestSessTranscript) {
    TempDir tmp;
    struct File {
        const char *name;
        time_t when;
    } files[] = {{"sess-a.jsonl", 1000}, {"sess-b.jsonl", 2000}, {"notes.jsonl", 3000},
                 {"sess-c.meta", 3000},  {"sess-old.jsonl", -5}};
    for (const File &f : files) {
        write_file(tmp.file(f.name), "");
        set_mtime(tmp.file(f.name), f.when);
    }
    ASSERT_EQ(mkdir(tmp.file("sess-dir.jsonl").c_str(), 0755), 0);
    set_mtime(tmp.file("sess-dir.jsonl"), 4000);

    char id[64] = "untouched";
    EXPECT_EQ(tw_session_latest(tmp.path().c_str(), id, sizeof id), 0);
    EXPECT_STREQ(id, "sess-b");
    // The size includes the terminating zero, so 4 leaves room for three characters. The cut id
    // still counts as success.
    EXPECT_EQ(tw_session_latest(tmp.path().c_str(), id, 4), 0);
    EXPECT_STREQ(id, "ses");

    TempDir empty;
    write_file(empty.file("notes.jsonl"), "");
    std::strcpy(id, "untouched");
    EXPECT_EQ(tw_session_latest(empty.path().c_str(), id, sizeof id), -1);
    EXPECT_EQ(tw_session_latest(empty.file("missing").c_str(), id, sizeof id), -1);
    // Neither a directory without a match nor a missing directory may touch the caller's buffer.
    EXPECT_STREQ(id, "untouched");
}

TEST(SessionLastFor, FollowsTheLastOpeningInThatDirectory) {
    TempDir tmp;
    std::string here = cwd();
    tw_session first = open_session(tmp.path(), "first");
    open_session(tmp.path(), "second");
    // The times are set after both opens, since opening a session rewrites its meta and would undo
    // them.
    set_mtime(tmp.file("first.meta"), 1000);
    set_mtime(tmp.file("second.meta"), 2000);
    // This makes first's transcript the newest, yet second must be found, because the order goes
    // by the meta's time: 2000 against 1000.
    append(first, "user", "appended later"); // moves the transcript, not the meta
    write_file(tmp.file("elsewhere.meta"), "cwd=/elsewhere\ncreated=1\nopened=1\n");
    set_mtime(tmp.file("elsewhere.meta"), 3000);
    // The newest meta of all has no cwd line, so it must not match any directory.
    write_file(tmp.file("nocwd.meta"), "created=1\nopened=1\n");
    set_mtime(tmp.file("nocwd.meta"), 4000);
    // The cwd line need not come first, and a carriage return at its end is not part of the path.
    write_file(tmp.file("crlf.meta"), "opened=1\ncwd=/windows\r\n");

    struct Case {
        const char *cwd;
        int rc;
        const char *id;
    } cases[] = {{here.c_str(), 0, "second"}, {"/elsewhere", 0, "elsewhere"}, {"/windows", 0, "crlf"},
                 {"/elsewhere/", -1, "untouched"}, {"/nowhere", -1, "untouched"}};
    // Paths are compared as text: "/elsewhere/" does not match "/elsewhere". On failure the id
    // keeps its old value.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cwd);
        char id[64] = "untouched";
        EXPECT_EQ(tw_session_last_for(tmp.path().c_str(), c.cwd, id, sizeof id), c.rc);
        EXPECT_STREQ(id, c.id);
    }
}

// Local time is used as in the report, so the expected text holds in any time zone.
std::string minute(time_t when) {
    char text[32];
    struct tm tm{};
    localtime_r(&when, &tm);
    strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
    return text;
}

// Opens n sessions in the current directory, sess-00 oldest, one minute apart.
void open_many(const std::string &dir, int n) {
    for (int i = 0; i < n; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "sess-%02d", i);
        open_session(dir, id);
        // Must follow the open, which sets the meta's time to the present. Steps of 60 seconds
        // give each session its own minute in the report: sess-11 gets 100660.
        set_mtime(dir + "/" + id + ".meta", 100000 + i * 60);
    }
}

// The final newline adds no empty entry, so "a\nb\n" gives two lines. A missing final newline
// gives the same two, so a test that cares must check for it separately.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The figure counts user records only: 2 of the five in sess-talk and 0 for the lone answer in
// sess-quiet. A session without a question gets no "last:" part.
TEST(SessionFolderHistory, ReportsNewestFirstWithFigureAndLastQuestion) {
    TempDir tmp;
    tw_session s = open_session(tmp.path(), "sess-talk");
    append(s, "user", "first question");
    append(s, "assistant", "answer");
    append(s, "observation", "ran");
    append(s, "user", "hello\nthere");
    append(s, "assistant", "bye");
    tw_session quiet = open_session(tmp.path(), "sess-quiet");
    append(quiet, "assistant", "no question here");
    set_mtime(tmp.file("sess-talk.meta"), 200000);
    set_mtime(tmp.file("sess-quiet.meta"), 100000);

    tw::OwnedBuf out;
    EXPECT_EQ(tw_session_folder_history(tmp.path().c_str(), cwd().c_str(), 10, out.get()), 0);
    // The newline in the question is shown as a backslash and an n, which keeps the report at one
    // line per session.
    EXPECT_EQ(str_of(out), minute(200000) + "  sess-talk  2 records  last: hello\\nthere\n" + minute(100000) +
                             "  sess-quiet  0 records\n");
}

TEST(SessionFolderHistory, LimitsAndEmptyReports) {
    TempDir sessions;
    open_many(sessions.path(), 12);
    // This thirteenth meta has another cwd and no transcript. It is listed only when the cwd is
    // NULL, which matches every directory.
    write_file(sessions.file("other.meta"), "cwd=/other\n");
    std::string missing = sessions.file("missing");
    TempDir empty;
    std::string here = cwd();
    struct Case {
        const char *name;
        std::string dir;
        const char *cwd;
        int limit;
        size_t lines;
        std::string last_line;
    } cases[] = {
        {"ten of twelve", sessions.path(), here.c_str(), 10, 11, "(2 more)"},
        {"all of thirteen", sessions.path(), nullptr, 20, 13, ""},
        {"limit zero", sessions.path(), here.c_str(), 0, 1, "(12 more)"},
        {"no match", sessions.path(), "/nowhere", 10, 1, "no sessions in " + sessions.path() + " for /nowhere"},
        {"empty, any cwd", empty.path(), nullptr, 10, 1, "no sessions in " + empty.path()},
        {"missing dir", missing, "/nowhere", 10, 1, "no sessions in " + missing},
    };
    // Sessions beyond the limit are summed up in one more line, so 12 with a limit of 10 give 11
    // lines, and a limit of 0 leaves just "(12 more)". A missing directory is reported without the
    // "for" part even when a cwd is given.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tw::OwnedBuf out;
        EXPECT_EQ(tw_session_folder_history(c.dir.c_str(), c.cwd, c.limit, out.get()), 0);
        std::vector<std::string> lines = split_lines(str_of(out));
        ASSERT_EQ(lines.size(), c.lines) << str_of(out);
        if (!c.last_line.empty()) {
            EXPECT_EQ(lines.back(), c.last_line);
        }
        // Checked on the raw text, because splitting it into lines hides a missing final newline.
        EXPECT_EQ(str_of(out).back(), '\n');
    }
    tw::OwnedBuf out;
    tw_session_folder_history(sessions.path().c_str(), here.c_str(), 3, out.get());
    EXPECT_EQ(split_lines(str_of(out)),
              (std::vector<std::string>{minute(100000 + 11 * 60) + "  sess-11  0 records",
                                        minute(100000 + 10 * 60) + "  sess-10  0 records",
                                        minute(100000 + 9 * 60) + "  sess-09  0 records", "(9 more)"}));
}

using Registry = tw::Owner<tw_registry, tw_registry_free>;

// The handler must be given its own tool's user_data. The result is expected to be 0 for every
// input used here, malformed arguments included.
std::string run_folder_tool(const tw_tool &tool, const char *arguments) {
    tw::OwnedBuf out;
    EXPECT_EQ(tool.handler(arguments, out.get(), tool.user_data), 0);
    return str_of(out);
}

TEST(FolderHistoryTool, ReportsOnTheNamedOrCurrentDirectory) {
    TempDir sessions;
    open_many(sessions.path(), 14);
    Registry reg;
    ASSERT_EQ(tw_folder_register(reg.get(), sessions.path().c_str()), 0);
    const tw_tool *tool = tw_registry_find(reg.get(), "folder_history");
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->flags, 0);
    EXPECT_STREQ(tool->description, "What happened in a directory before: the sessions started there, how many "
                                    "turns, and the last question. Defaults to the current directory.");
    EXPECT_STREQ(tool->schema, "{\"type\":\"object\",\"properties\":{\"path\":{\"type\":\"string\","
                               "\"description\":\"directory to look at\"}}}");

    // None of these holds a usable path, so all fall back to the current directory without an
    // error. The tool shows ten sessions, so 14 give ten lines and "(4 more)".
    for (const char *args : {"{}", "", "not json", "{\"path\":3}", "{broken"}) {
        SCOPED_TRACE(args);
        std::vector<std::string> lines = split_lines(run_folder_tool(*tool, args));
        ASSERT_EQ(lines.size(), 11u);
        EXPECT_NE(lines[0].find("  sess-13  "), std::string::npos);
        EXPECT_EQ(lines.back(), "(4 more)");
    }
    EXPECT_EQ(run_folder_tool(*tool, "{\"path\":\"/nowhere\"}"),
              "no sessions in " + sessions.path() + " for /nowhere\n");
    // The path is passed on as written: with a slash at the end even the current directory finds
    // no sessions.
    EXPECT_EQ(run_folder_tool(*tool, ("{\"path\":\"" + cwd() + "/\"}").c_str()),
              "no sessions in " + sessions.path() + " for " + cwd() + "/\n");

    std::string missing = sessions.file("missing");
    // Registering the same name again adds a second entry next to the first, so it is reached by
    // index 1 here. It reports on its own session directory.
    ASSERT_EQ(tw_folder_register(reg.get(), missing.c_str()), 0);
    EXPECT_EQ(run_folder_tool(reg->tools[1], "{}"), "no sessions in " + missing + "\n");
}

} // namespace
