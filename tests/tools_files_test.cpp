// The file tools read, write and edit, their diff, and what a failed or
// interrupted write leaves behind, on real files.
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd.hpp"
#include "tests/tools_support.hpp"
#include "tools/diff.hpp"

using twtest::call;
using twtest::entries;
using twtest::json;
using twtest::lines_of;
using twtest::numbered_lines;
using twtest::read_file;
using twtest::TempDir;
using twtest::write_file;

namespace {

// stat follows links, so for a link this is the mode of its target. The mask drops the file type
// and keeps the permission bits along with set-user-ID, set-group-ID and sticky.
mode_t mode_of(const std::string &path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// What read shows of lines from..to of a file of numbered_lines, or of a
// file whose every line is `same`.
std::string numbered(int from, int to, const std::string &same = "") {
    std::string out;
    for (int i = from; i <= to; ++i) {
        // Matches what read prints before a line: the number right-aligned in six columns, then a
        // tab. A text passed as `same` has to bring its own line feed, as none is added to it.
        char number[16];
        std::snprintf(number, sizeof number, "%6d\t", i);
        out += number + (same.empty() ? "line " + std::to_string(i) + "\n" : same);
    }
    return out;
}

// Lets this process write at most `bytes` into any file, the way a nearly
// full disk would; a write past it fails with EFBIG. Root is bound too.
class FileSizeLimit {
  public:
    // Exceeding the limit raises SIGXFSZ, whose default action kills the process. Ignoring it
    // makes the write fail with EFBIG instead, so the flag chooses between a failed write and a
    // death halfway through.
    explicit FileSizeLimit(rlim_t bytes, bool signal_kills = false) {
        getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = std::signal(SIGXFSZ, signal_kills ? SIG_DFL : SIG_IGN);
        // Just the soft limit is lowered. The hard limit stays as it was, so the destructor can
        // raise the soft one again without privileges.
        rlimit small = old_;
        small.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    ~FileSizeLimit() {
        // The limit goes back first, while the signal setting is still in force; the previous
        // handler returns only when normal writes can no longer trigger it.
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

  private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

// Runs body in a child process of its own (lost privileges and mounts stay
// there) and returns what it reported: "" when nothing went wrong.
std::string in_child(const std::function<std::string()> &body) {
    // A pipe carries the report. Failed EXPECTs inside the child would be counted in the child's
    // copy of the test state and lost, so body has to return its findings as text.
    int ends[2];
    if (pipe(ends) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        std::string problems = body();
        ssize_t ignored = write(ends[1], problems.data(), problems.size());
        (void)ignored;
        // _exit leaves without running the parent's exit handlers or flushing its copied stdio
        // buffers a second time.
        _exit(0);
    }
    // The parent has to close its own copy of the write end; otherwise the read loop below would
    // never see the end of the data and would hang.
    close(ends[1]);
    std::string problems;
    char chunk[4096];
    // Reading comes before waitpid: a child whose report exceeds the pipe's capacity would block
    // in write, and both processes would wait for each other.
    for (ssize_t n; (n = read(ends[0], chunk, sizeof chunk)) > 0;) problems.append(chunk, static_cast<std::size_t>(n));
    close(ends[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that crashes may have reported nothing, and an empty report means success. Adding
    // this text turns the crash into a failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) problems += "the child did not end normally";
    return problems;
}

// Permission bits do not bind root: a case that needs them drops to the
// unprivileged user nobody. "" or why it could not.
std::string drop_to_nobody() {
    // The order matters: groups first, then the group ID, and the user ID last, because after
    // setuid the process no longer has the right to change the others. When the test is not run as
    // root nothing changes and "" is returned.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
        return std::string("cannot drop privileges: ") + std::strerror(errno);
    return "";
}

} // namespace

TEST(FileTools, Read) {
    TempDir dir;
    const std::string three = dir.file("three"), ten = dir.file("ten"), empty = dir.file("empty"),
                      many = dir.file("many"), wide = dir.file("wide"), longline = dir.file("longline"),
                      open_end = dir.file("open-end");
    write_file(three, "a\nb\nc\n");
    write_file(ten, numbered_lines(10));
    write_file(empty, "");
    write_file(many, numbered_lines(2500));
    const std::string hundred_bytes = std::string(99, 'w') + "\n";
    std::string wide_text;
    for (int i = 0; i < 2000; ++i) wide_text += hundred_bytes;
    write_file(wide, wide_text);
    write_file(longline, std::string(3000, 'x') + "\n");
    write_file(open_end, "a\nb");
    auto args = [](const std::string &path, const std::string &extra = "") {
        return "{\"path\":\"" + path + "\"" + extra + "}";
    };
    const struct {
        const char *name;
        std::string arguments, want;
    } cases[] = {
        {"whole small file", args(three), "     1\ta\n     2\tb\n     3\tc\n"},
        {"plain text is the path", three, "     1\ta\n     2\tb\n     3\tc\n"},
        {"window", args(ten, ",\"offset\":3,\"limit\":1"), numbered(3, 3) + "[" + ten + ": stopped at line 4]\n"},
        {"truncated numbers", args(ten, ",\"offset\":9.9,\"limit\":1.5"),
         numbered(9, 9) + "[" + ten + ": stopped at line 10]\n"},
        {"offset past the end", args(ten, ",\"offset\":50"), "[" + ten + ": no lines at offset 50 (file has 10)]\n"},
        {"empty file", args(empty), "[" + empty + ": no lines at offset 1 (file has 0)]\n"},
        {"offset 0 starts at 1", args(ten, ",\"offset\":0,\"limit\":2"),
         numbered(1, 2) + "[" + ten + ": stopped at line 3]\n"},
        {"offset -1 starts at 1", args(ten, ",\"offset\":-1,\"limit\":2"),
         numbered(1, 2) + "[" + ten + ": stopped at line 3]\n"},
        {"offset as a string counts as missing", args(ten, ",\"offset\":\"5\",\"limit\":1"),
         numbered(1, 1) + "[" + ten + ": stopped at line 2]\n"},
        {"default limit 200", args(many), numbered(1, 200) + "[" + many + ": stopped at line 201]\n"},
        {"limit 0 means 2000", args(many, ",\"limit\":0"), numbered(1, 2000) + "[" + many + ": stopped at line 2001]\n"},
        {"limit -5 means 2000", args(many, ",\"limit\":-5"), numbered(1, 2000) + "[" + many + ": stopped at line 2001]\n"},
        {"limit 5000 means 2000", args(many, ",\"limit\":5000"),
         numbered(1, 2000) + "[" + many + ": stopped at line 2001]\n"},
        {"64 KiB of text per call", args(wide, ",\"limit\":2000"),
         numbered(1, 655, hundred_bytes) + "[" + wide + ": stopped at line 656]\n"},
        {"a long line takes several numbers", args(longline),
         "     1\t" + std::string(2047, 'x') + "     2\t" + std::string(953, 'x') + "\n"},
        {"last line without line feed", args(open_end), "     1\ta\n     2\tb"},
        {"missing file", args(dir.file("none")), "error: " + dir.file("none") + ": " + std::strerror(ENOENT)},
        {"no path", "{\"offset\":3}", "error: 'path' is required"},
    };
    for (const auto &c : cases) EXPECT_EQ(call(tw::tool_read, c.arguments), c.want) << c.name;
}

TEST(FileTools, ReadRefusesZeroBytesOnlyNearTheStart) {
    TempDir dir;
    // The first 512 bytes are probed for a zero byte. Index 299 lies inside that range and index
    // 599 beyond it, so the first file is refused and the second is shown.
    std::string early(1000, 'a'), late(1000, 'a');
    early[299] = '\0';
    late[599] = '\0';
    write_file(dir.file("early"), early);
    write_file(dir.file("late"), late);
    // The length is given explicitly because a string built from the literal alone would end
    // before its zero byte. A file shorter than the probe reports the bytes it has, here 3.
    write_file(dir.file("short"), std::string("ab\0", 3));
    EXPECT_EQ(call(tw::tool_read, json({{"path", dir.file("early")}})),
              "error: " + dir.file("early") + " is binary (512 bytes read)");
    EXPECT_EQ(call(tw::tool_read, json({{"path", dir.file("short")}})),
              "error: " + dir.file("short") + " is binary (3 bytes read)");
    // Past the probe a zero byte only ends the piece as shown.
    EXPECT_EQ(call(tw::tool_read, json({{"path", dir.file("late")}})), "     1\t" + std::string(599, 'a'));
}

TEST(FileTools, WriteReportsBytesAndDiff) {
    TempDir dir;
    const std::string p = dir.file("new.txt");
    // For a file that did not exist the old side of the diff counts zero lines, "-1,0". Writing
    // the same text again prints the byte count without any diff, as the next check shows.
    EXPECT_EQ(call(tw::tool_write, json({{"path", p}, {"content", "x\n"}})),
              "wrote 2 bytes to " + p + "\n--- a/" + p + "\n+++ b/" + p + "\n@@ -1,0 +1,1 @@\n+x\n");
    EXPECT_EQ(read_file(p), "x\n");
    EXPECT_EQ(call(tw::tool_write, json({{"path", p}, {"content", "x\n"}})), "wrote 2 bytes to " + p + "\n");
    EXPECT_EQ(call(tw::tool_write, json({{"path", p}, {"content", ""}})),
              "wrote 0 bytes to " + p + "\n--- a/" + p + "\n+++ b/" + p + "\n@@ -1,1 +1,0 @@\n-x\n");
    EXPECT_EQ(read_file(p), "");

    // A zero byte in the content is written with everything after it.
    EXPECT_EQ(call(tw::tool_write, "{\"path\":\"" + p + "\",\"content\":\"a\\u0000b\\n\"}"),
              "wrote 4 bytes to " + p + "\n--- a/" + p + "\n+++ b/" + p + "\n@@ -1,0 +1,1 @@\n+a\\0b\n");
    EXPECT_EQ(read_file(p), std::string("a\0b\n", 4));

    // Leaving out the content is an error, whereas an empty content, as used above, is valid and
    // empties the file.
    EXPECT_EQ(call(tw::tool_write, json({{"path", p}})), "error: 'path' and 'content' are required");
    const std::string nested = dir.file("no/such/dir");
    // Missing parent folders are not created; the write fails with the system's own message.
    EXPECT_EQ(call(tw::tool_write, json({{"path", nested}, {"content", "x"}})),
              "error: " + nested + ": " + std::strerror(ENOENT));
    EXPECT_EQ(call(tw::tool_write, json({{"path", dir.path()}, {"content", "x"}})),
              "error: " + dir.path() + " is not a regular file");
    // The failed writes above left nothing behind, neither a temporary file nor part of the
    // missing path.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"new.txt"});
}

TEST(FileTools, WriteSizeLimits) {
    TempDir dir;
    const std::string p = dir.file("f");
    write_file(p, "keep\n");
    // One byte beyond the limit is refused before the old file is touched. Removing that byte
    // below gives exactly 4194304, which is accepted, so the limit itself is still allowed.
    std::string over(tw::file_limit + 1, 'a');
    EXPECT_EQ(call(tw::tool_write, json({{"path", p}, {"content", over}})),
              "error: refusing to write 4194305 bytes (limit 4194304)");
    EXPECT_EQ(read_file(p), "keep\n");

    over.pop_back();
    std::string out = call(tw::tool_write, json({{"path", p}, {"content", over}}));
    // Compares the first line alone, because a diff of the replaced text follows it.
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "wrote 4194304 bytes to " + p + "\n");
    EXPECT_EQ(read_file(p).size(), tw::file_limit);

    // An old file too large to read is replaced, and the report says why it
    // shows no diff.
    write_file(p, std::string(5 << 20, 'o'));
    // The old file has 5 << 20 = 5242880 bytes, more than can be read for a diff. The size limit
    // applies to the new content, so the write itself goes through.
    EXPECT_EQ(call(tw::tool_write, json({{"path", p}, {"content", "n\n"}})),
              "wrote 2 bytes to " + p + "\n[no diff: " + p + " is larger than 4194304 bytes]\n");
    EXPECT_EQ(read_file(p), "n\n");
}

TEST(FileTools, ReplacingKeepsPermissionsAndWritesThroughLinks) {
    TempDir dir;
    const std::string script = dir.file("script"), secret = dir.file("secret");
    // Unusual modes, so they cannot come about by default: a replacement created with the usual
    // permissions would fail the checks below. One file goes through write and the other through
    // edit.
    write_file(script, "old\n", 0751);
    write_file(secret, "old\n", 0600);
    call(tw::tool_write, json({{"path", script}, {"content", "new\n"}}));
    call(tw::tool_edit, json({{"path", secret}, {"old", "old"}, {"new", "new"}}));
    EXPECT_EQ(mode_of(script), 0751u);
    EXPECT_EQ(mode_of(secret), 0600u);
    EXPECT_EQ(read_file(script), "new\n");
    EXPECT_EQ(read_file(secret), "new\n");

    // A new file gets the process's default permissions.
    mode_t old_mask = umask(027);
    // A default of 0666 without the bits in 027 leaves 0640. The mask belongs to the whole
    // process, so it is put back right after the call.
    call(tw::tool_write, json({{"path", dir.file("fresh")}, {"content", "x"}}));
    umask(old_mask);
    EXPECT_EQ(mode_of(dir.file("fresh")), 0640u);

    // A link (relative, into another directory) stays a link; its target
    // changes, and no temporary file is left on either side.
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("links").c_str(), 0755), 0);
    write_file(dir.file("real/target"), "a\n", 0640);
    // A relative target is resolved from the folder that holds the link, not from the current one.
    // With link2 pointing to link, which points into the other folder, a tool has to follow two
    // steps to find the file.
    ASSERT_EQ(symlink("../real/target", dir.file("links/link").c_str()), 0);
    ASSERT_EQ(symlink("link", dir.file("links/link2").c_str()), 0);
    const std::string link = dir.file("links/link2");
    // The report and the diff name the path as it was given, not the target that was changed.
    EXPECT_EQ(call(tw::tool_edit, json({{"path", link}, {"old", "a"}, {"new", "b"}})),
              "edited " + link + " (line 1)\n--- a/" + link + "\n+++ b/" + link + "\n@@ -1,1 +1,1 @@\n-a\n+b\n");
    struct stat st;
    // lstat looks at the link itself. stat would describe the target and could not tell whether
    // the link had been replaced by a regular file.
    ASSERT_EQ(lstat(dir.file("links/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(dir.file("real/target")), "b\n");
    EXPECT_EQ(mode_of(dir.file("real/target")), 0640u);
    EXPECT_EQ(entries(dir.file("real")), std::vector<std::string>{"target"});
    EXPECT_EQ(entries(dir.file("links")), (std::vector<std::string>{"link", "link2"}));

    // A dangling link is written through, creating its target.
    ASSERT_EQ(symlink("made", dir.file("links/dangling").c_str()), 0);
    // The target "made" does not exist yet and is created in the link's own folder, since its path
    // is relative.
    call(tw::tool_write, json({{"path", dir.file("links/dangling")}, {"content", "m"}}));
    EXPECT_EQ(read_file(dir.file("links/made")), "m");
}

TEST(FileTools, OnlyRegularFilesAndNeverTheProcesssOwnDescriptors) {
    TempDir dir;
    const std::string fifo = dir.file("fifo"), to_fifo = dir.file("to-fifo"), plain = dir.file("plain");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(symlink("fifo", to_fifo.c_str()), 0);
    write_file(plain, "needle\n");
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // These owners close the descriptors at the end of the test. Until then all three have to stay
    // open, or the /proc paths built from their numbers would lead nowhere.
    tw::Fd read_end(ends[0]), write_end(ends[1]);
    tw::Fd open_file(open(plain.c_str(), O_RDONLY));
    const std::string pipe_link = "/proc/self/fd/" + std::to_string(read_end.get());
    const std::string file_link = "/proc/self/fd/" + std::to_string(open_file.get());
    // Without openat2 descriptor links cannot be told apart; the other
    // refusals stand.
    const bool links_refused = twtest::descriptor_links_refused();
    // The last two cases differ in what the descriptor refers to: a pipe is refused for its type,
    // while the descriptor of a regular file is refused for the way it was reached.
    const struct {
        std::string path, why;
    } cases[] = {
        {fifo, " is not a regular file"},
        {to_fifo, " is not a regular file"},
        {"/dev/null", " is not a regular file"},
        {pipe_link, " is not a regular file"},
        {file_link, " leads through a descriptor link in /proc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        if (c.path == file_link && !links_refused) continue;
        // Each call returns at once: none of them opens the pipe or the FIFO.
        const std::string want = "error: " + c.path + c.why;
        // Opening a FIFO for reading normally waits for a writer, and there is none here, so a
        // tool that opened the path before checking its type would hang the test.
        EXPECT_EQ(call(tw::tool_read, json({{"path", c.path}})), want);
        EXPECT_EQ(call(tw::tool_write, json({{"path", c.path}, {"content", "x"}})), want);
        EXPECT_EQ(call(tw::tool_edit, json({{"path", c.path}, {"old", "needle"}, {"new", "x"}})), want);
    }
    // The descriptor link led to this very file, so the refused write and edit must have left it
    // alone.
    EXPECT_EQ(read_file(plain), "needle\n");
    // search passes them over in silence.
    EXPECT_EQ(call(tw::tool_search, json({{"pattern", "needle"}, {"path", dir.path()}})), plain + ": needle\n");
}

TEST(FileTools, Edit) {
    TempDir dir;
    const std::string p = dir.file("f");
    const std::string twenty = numbered_lines(20);
    std::string twenty_edited = twenty;
    twenty_edited.replace(twenty.find("line 5\n"), 7, "LINE FIVE\n");
    const struct {
        const char *name;
        std::string before;
        std::string arguments;
        std::string want_output, want_file;
    } cases[] = {
        {"one line of twenty", twenty, json({{"path", p}, {"old", "line 5\n"}, {"new", "LINE FIVE\n"}}),
         "edited " + p + " (line 5)\n--- a/" + p + "\n+++ b/" + p +
             "\n@@ -2,7 +2,7 @@\n line 2\n line 3\n line 4\n-line 5\n+LINE FIVE\n line 6\n line 7\n line 8\n",
         twenty_edited},
        {"not unique", "x y x\n", json({{"path", p}, {"old", "x"}, {"new", "z"}}),
         "error: 'old' occurs 2 times in " + p + "; make it unique", "x y x\n"},
        {"absent", "x\n", json({{"path", p}, {"old", "q"}, {"new", "z"}}),
         "error: 'old' occurs 0 times in " + p + "; make it unique", "x\n"},
        {"overlapping counts once", "aaa", json({{"path", p}, {"old", "aa"}, {"new", "X"}}),
         "edited " + p + " (line 1)\n--- a/" + p + "\n+++ b/" + p + "\n@@ -1,1 +1,1 @@\n-aaa\n+Xa\n", "Xa"},
        {"empty new deletes", "keep\ndrop\n", json({{"path", p}, {"old", "drop\n"}, {"new", ""}}),
         "edited " + p + " (line 2)\n--- a/" + p + "\n+++ b/" + p + "\n@@ -1,2 +1,1 @@\n keep\n-drop\n", "keep\n"},
        {"identical replacement shows no diff", "same\n", json({{"path", p}, {"old", "same"}, {"new", "same"}}),
         "edited " + p + " (line 1)\n", "same\n"},
        {"bytes after a zero byte survive", std::string("abc\0xyz", 7), json({{"path", p}, {"old", "b"}, {"new", "B"}}),
         "edited " + p + " (line 1)\n--- a/" + p + "\n+++ b/" + p + "\n@@ -1,1 +1,1 @@\n-abc\\0xyz\n+aBc\\0xyz\n",
         std::string("aBc\0xyz", 7)},
        {"an occurrence behind a zero byte counts", std::string("abc\0abc", 7),
         json({{"path", p}, {"old", "b"}, {"new", "B"}}), "error: 'old' occurs 2 times in " + p + "; make it unique",
         std::string("abc\0abc", 7)},
        {"zero bytes in old and new", std::string("a\0b\n", 4),
         "{\"path\":\"" + p + "\",\"old\":\"\\u0000b\",\"new\":\"\\u0000\\u0000\"}",
         "edited " + p + " (line 1)\n--- a/" + p + "\n+++ b/" + p + "\n@@ -1,1 +1,1 @@\n-a\\0b\n+a\\0\\0\n",
         std::string("a\0\0\n", 4)},
        {"literal replacement", "v\n", json({{"path", p}, {"old", "v"}, {"new", "$1 \\n &"}}),
         "edited " + p + " (line 1)\n--- a/" + p + "\n+++ b/" + p + "\n@@ -1,1 +1,1 @@\n-v\n+$1 \\n &\n",
         "$1 \\n &\n"},
        {"empty old", "x", json({{"path", p}, {"old", ""}, {"new", "y"}}), "error: 'old' is empty", "x"},
        {"missing new", "x", json({{"path", p}, {"old", "x"}}), "error: 'path', 'old' and 'new' are required", "x"},
    };
    for (const auto &c : cases) {
        // Written anew for each case, so no case depends on what the one before it left in the
        // file.
        write_file(p, c.before);
        EXPECT_EQ(call(tw::tool_edit, c.arguments), c.want_output) << c.name;
        EXPECT_EQ(read_file(p), c.want_file) << c.name;
    }
    const std::string missing = dir.file("missing");
    EXPECT_EQ(call(tw::tool_edit, json({{"path", missing}, {"old", "a"}, {"new", "b"}})),
              "error: " + missing + ": " + std::strerror(ENOENT));
    // An edit needs the old text, so a file of 5242880 bytes is refused here, although write
    // replaces one of the same size.
    write_file(p, std::string(5 << 20, 'a'));
    EXPECT_EQ(call(tw::tool_edit, json({{"path", p}, {"old", "a"}, {"new", "b"}})),
              "error: " + p + " is larger than 4194304 bytes");
}

TEST(FileTools, DiffShape) {
    auto diff = [](const std::string &a, const std::string &b) {
        tw::OwnedBuf out;
        tw::emit_diff(out.get(), "p", a.c_str(), b.c_str());
        return std::string(out.view());
    };
    EXPECT_EQ(diff("", ""), "");
    EXPECT_EQ(diff("a\nb\n", "a\nb"), "") << "a final line feed alone is no change";
    // The removed blank line appears as a lone "-", and the counts cover the context too: three
    // old lines against two new ones.
    EXPECT_EQ(diff("a\n\nb\n", "a\nb\n"), "--- a/p\n+++ b/p\n@@ -1,3 +1,2 @@\n a\n-\n b\n");

    const std::string context = "c1\nc2\nc3\nc4\n";
    const struct {
        int removed, added;
        bool truncated;
    } cases[] = {{150, 150, true}, {100, 100, false}, {201, 0, true}, {0, 200, false}};
    // At most 200 changed lines are shown, removals first. With 150 and 150 that is all 150
    // removals and 50 additions; with 201 and 0 it is 200 removals. Exactly 200 changes, as in the
    // two other cases, are not cut.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.removed) + " removed, " + std::to_string(c.added) + " added");
        std::string out = diff(context + numbered_lines(c.removed, "old ") + context,
                               context + numbered_lines(c.added, "new ") + context);
        auto lines = lines_of(out);
        int minus = 0, plus = 0;
        // Starts after the two file names and the hunk header; the "---" and "+++" lines would
        // otherwise be counted as changes.
        for (std::size_t i = 3; i < lines.size(); ++i) {
            minus += lines[i][0] == '-';
            plus += lines[i][0] == '+';
        }
        EXPECT_EQ(minus, std::min(c.removed, 200));
        EXPECT_EQ(plus, std::min(c.added, 200 - std::min(c.removed, 200)));
        char header[64];
        // The header counts the whole hunk even when lines are left out: 150 removed lines and 2 *
        // 3 lines of context give 156.
        std::snprintf(header, sizeof header, "@@ -2,%d +2,%d @@", c.removed + 6, c.added + 6);
        EXPECT_EQ(lines[2], header);
        // Three lines of context on each side, the note before the trailing ones.
        ASSERT_GE(lines.size(), 6u);
        EXPECT_EQ(lines[3], " c2");
        std::vector<std::string> tail(lines.end() - 3, lines.end());
        EXPECT_EQ(tail, (std::vector<std::string>{" c1", " c2", " c3"}));
        // The note is looked for directly before the three trailing context lines, and it must be
        // missing when nothing was cut.
        EXPECT_EQ(lines[lines.size() - 4] == "[diff truncated]", c.truncated);
    }
}

TEST(FileTools, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    TempDir dir;
    const std::string p = dir.file("precious");
    const std::string original = numbered_lines(100) + "marker\n";
    // Far above the limit of 8192 bytes set below, so both tools run into it while writing the new
    // text. The original stays below it.
    const std::string big(100000, 'n');
    const struct {
        const char *name;
        tw_tool_fn tool;
        std::string arguments;
    } cases[] = {
        {"write", tw::tool_write, json({{"path", p}, {"content", big}})},
        {"edit", tw::tool_edit, json({{"path", p}, {"old", "marker"}, {"new", big}})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Written before the limit takes effect, and again for each tool, so both start from the
        // same text and mode.
        write_file(p, original, 0640);
        std::string out;
        {
            // The inner block ends the limit before the checks, so that reading the results and
            // printing a failure are not bound by it.
            FileSizeLimit limit(8192);
            out = call(c.tool, c.arguments);
        }
        EXPECT_EQ(out, std::string("error: short write: ") + std::strerror(EFBIG));
        // Compared inside EXPECT_TRUE so that a failure prints the short message and not two long
        // texts.
        EXPECT_TRUE(read_file(p) == original) << "the old file was damaged";
        EXPECT_EQ(mode_of(p), 0640u);
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"precious"});
    }
}

TEST(FileTools, WriteKilledHalfwayLeavesTheOldFile) {
    TempDir dir;
    const std::string p = dir.file("precious");
    const std::string original = numbered_lines(100);
    write_file(p, original);
    // Built before the child starts, so the child has nothing left to do but set the limit and
    // write.
    const std::string args = json({{"path", p}, {"content", std::string(100000, 'n')}});
    // The child is killed by SIGXFSZ in the middle of writing the new bytes.
    EXPECT_EXIT(
        {
            FileSizeLimit limit(8192, true);
            call(tw::tool_write, args);
            std::exit(0);
        },
        testing::KilledBySignal(SIGXFSZ), "");
    EXPECT_TRUE(read_file(p) == original) << "the old file was damaged";

    // The killed write left its temporary file; the next write of the same
    // file removes it, but not one a running write holds or one of another
    // name.
    ASSERT_EQ(entries(p.substr(0, p.rfind('/'))).size(), 2u);
    const std::string held = dir.file(".precious.tarnwick-Held01"), other = dir.file(".precious.backup");
    write_file(held, "");
    write_file(other, "");
    // flock belongs to the open file, not to the process, so this lock also holds against the
    // tool, which runs in the same process but opens the file for itself. A descriptor opened for
    // reading is enough to take it.
    tw::Fd holder(open(held.c_str(), O_RDONLY));
    ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);
    call(tw::tool_write, json({{"path", p}, {"content", "new\n"}}));
    EXPECT_EQ(read_file(p), "new\n");
    // The unlocked leftover is gone. The locked file stays as if a running write held it, and the
    // backup stays because its name lacks the "tarnwick-" part.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{".precious.backup", ".precious.tarnwick-Held01", "precious"}));
}

TEST(FileTools, ReplacingKeepsTheFilesIdentity) {
    TempDir dir;
    // Both names of a hard-linked file see the new text.
    const std::string one = dir.file("one"), two = dir.file("two");
    write_file(one, "old\n");
    // Putting a new file in place by a rename would leave the second name with the old text.
    // Writing through one name and then editing through the other shows that both still lead to
    // the same file.
    ASSERT_EQ(link(one.c_str(), two.c_str()), 0);
    EXPECT_EQ(call(tw::tool_write, json({{"path", one}, {"content", "new\n"}})),
              "wrote 4 bytes to " + one + "\n--- a/" + one + "\n+++ b/" + one + "\n@@ -1,1 +1,1 @@\n-old\n+new\n");
    EXPECT_EQ(call(tw::tool_edit, json({{"path", two}, {"old", "new"}, {"new", "newer"}})).substr(0, 7), "edited ");
    EXPECT_EQ(read_file(one), "newer\n");
    struct stat st;
    ASSERT_EQ(stat(one.c_str(), &st), 0);
    // Two links mean that neither name was replaced by a separate file.
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"one", "two"}));
}

TEST(FileTools, ReplacingABindMountedFile) {
    TempDir dir;
    const std::string source = dir.file("source"), mounted = dir.file("mounted");
    write_file(source, "old\n");
    write_file(mounted, "");
    // As /etc/hosts is in a container: the name is a mount point, which no
    // rename can replace.
    std::string problems = in_child([&]() -> std::string {
        // The type is ignored here; "none" rather than null keeps valgrind quiet.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(source.c_str(), mounted.c_str(), "none", MS_BIND, nullptr) != 0)
            return std::string("skip: ") + std::strerror(errno);
        // The child has a mount namespace of its own, made private so that the mount does not
        // spread to the parent. Writing to the mounted name has to change the source file, which
        // is what both paths stand for there.
        std::string out = call(tw::tool_write, json({{"path", mounted}, {"content", "new\n"}}));
        if (out.substr(0, 6) != "wrote ") return "write said: " + out;
        if (read_file(source) != "new\n") return "the mounted file holds '" + read_file(source) + "'";
        return "";
    });
    // The child cannot skip the test for its parent, so it reports a prefix that is recognised
    // here. Missing rights to mount then skip the test, while any other text fails it.
    if (problems.substr(0, 6) == "skip: ") GTEST_SKIP() << "no bind mount here: " << problems.substr(6);
    EXPECT_EQ(problems, "");
    // The mount ended with the child, so this lists the plain folder: the two files made above and
    // no temporary file.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"mounted", "source"}));
}

TEST(FileTools, WithoutWritePermission) {
    TempDir dir;
    // The child gives up its user ID, so others need to be allowed to enter the temporary folder;
    // without that, the calls below would fail on the folder and not on the permissions being
    // tested.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // A writable file in a folder the user cannot write is written in place.
    const std::string locked = dir.file("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    const std::string in_locked = locked + "/f";
    write_file(in_locked, "old\n", 0666);
    // Locked after the file was made, because creating a file needs write permission on the
    // folder. Changing an existing one needs it on the file alone, which has 0666.
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
    // A file without write permission in a writable folder stays as it is;
    // one of another owner keeps its owner.
    const std::string open_dir = dir.file("open");
    ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    const std::string protected_file = open_dir + "/protected", shared = open_dir + "/shared";
    write_file(protected_file, "old\n", 0444);
    write_file(shared, "old\n", 0666);
    struct stat before;
    // Taken before the edit, so that owner and inode can be compared afterwards.
    ASSERT_EQ(stat(shared.c_str(), &before), 0);

    EXPECT_EQ(in_child([&]() -> std::string {
                  std::string problems = drop_to_nobody();
                  if (!problems.empty()) return problems;
                  std::string out = call(tw::tool_write, json({{"path", in_locked}, {"content", "new\n"}}));
                  if (out.substr(0, 6) != "wrote ") problems += "write in a locked folder said: " + out + "\n";
                  out = call(tw::tool_edit, json({{"path", protected_file}, {"old", "old"}, {"new", "new"}}));
                  // The open folder would let the user swap in a new file under this name, so the
                  // refusal has to come from the file's own mode, 0444.
                  if (out != "error: " + protected_file + ": " + std::strerror(EACCES))
                      problems += "edit of a protected file said: " + out + "\n";
                  out = call(tw::tool_edit, json({{"path", shared}, {"old", "old"}, {"new", "new"}}));
                  if (out.substr(0, 7) != "edited ") problems += "edit of a shared file said: " + out + "\n";
                  return problems;
              }),
              "");
    EXPECT_EQ(read_file(in_locked), "new\n");
    EXPECT_EQ(entries(locked), std::vector<std::string>{"f"});
    // Made writable again so that the file in it can be removed when the temporary folder is
    // cleaned up.
    chmod(locked.c_str(), 0755);
    EXPECT_EQ(read_file(protected_file), "old\n");
    EXPECT_EQ(read_file(shared), "new\n");
    struct stat after;
    ASSERT_EQ(stat(shared.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);
    // Run as root, the shared file belonged to another user than the writer.
    if (geteuid() == 0) {
        // An unchanged inode shows that the bytes were written into the existing file. Without
        // root the writer is also the owner, so the test makes no claim about the inode in that
        // case.
        EXPECT_EQ(after.st_ino, before.st_ino) << "it was not written in place";
    }
    EXPECT_EQ(entries(open_dir), (std::vector<std::string>{"protected", "shared"}));
}
