// Undo through the real executable: a one-shot turn against the loopback
// endpoint edits and writes files and runs a command, then tarnwick --undo
// takes it back. The user's repository is compared file by file before and
// after, so a snapshot that wrote to it (an index refresh, a ref, an object)
// shows up.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "frontend_support.hpp"

namespace {

using fronttest::Ran;
using fronttest::run_tarnwick;
using fronttest::tool_reply;
using twtest::read_file;
using twtest::write_file;

namespace fs = std::filesystem;

// Every file under root with its content.
std::map<std::string, std::string> tree_of(const std::string &root) {
    // The map is keyed by full path, so two snapshots compare equal only when the same files exist
    // with the same bytes. Directories, permissions and timestamps are not part of it.
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) files[entry.path().string()] = read_file(entry.path().string());
    return files;
}

// HOME points into the test directory so that the developer's own git configuration is not picked
// up, and the identity comes from the environment because a commit fails without one. ASSERT_EQ
// returns from the enclosing function, which therefore has to be void.
void git(const twtest::TempDir &dir, const std::string &command) {
    tw::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", command};
    o.search_path = false;
    o.cwd = dir.path();
    o.extra_env = {"HOME=" + dir.path(), "GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@t", "GIT_COMMITTER_NAME=t",
                   "GIT_COMMITTER_EMAIL=t@t"};
    ASSERT_EQ(twtest::run_to_end(o).code, 0) << command;
}

// A one-shot turn in dir that makes the endpoint call the tools in order;
// with more, in the session before.
Ran turn(const twtest::TempDir &dir, const std::vector<std::pair<std::string, std::string>> &calls,
         std::vector<std::string> more = {}) {
    // The server is local, so it serves until run_tarnwick has returned. Replies are queued before
    // the program starts: one per tool call, then a plain answer that ends the turn, so three
    // calls take four replies.
    twtest::HttpServer server;
    for (const auto &[tool, arguments] : calls) server.push(tool_reply(tool, arguments));
    server.push(fronttest::answer_reply("done"));
    std::vector<std::string> args = {"--no-config", "--endpoint", server.url("/v1/chat/completions"), "--model", "m",
                                     "--autonomous", "-p", "change things"};
    args.insert(args.end(), more.begin(), more.end());
    return run_tarnwick(dir, args);
}

Ran undo(const twtest::TempDir &dir, std::vector<std::string> args = {"--yes"}) {
    // Both inserts go to the front, so the later one ends up first: the default arguments become
    // --no-config --undo --yes.
    args.insert(args.begin(), "--undo");
    args.insert(args.begin(), "--no-config");
    return run_tarnwick(dir, args);
}

// Between them the calls cover an edit, an overwrite, a removal and a new file, the last two made
// by a shell command rather than by a file tool.
const std::vector<std::pair<std::string, std::string>> two_edits_and_a_removal = {
    {"edit", R"({"path":"a.txt","old":"alpha","new":"ALPHA"})"},
    {"write", R"({"path":"b.txt","content":"replaced\n"})"},
    {"run", R"({"command":"rm c.txt && echo made > d.txt"})"},
};

class Undo : public ::testing::Test {
  protected:
    // Leaves a committed repository plus one ignored file. c.txt carries a zero byte, a CRLF and
    // the executable bit, so a restore that treats it as text or forgets its mode is noticed. Its
    // length is given as 15 (7 + 1 + 5 + 2) because a plain literal would stop at the zero byte.
    void SetUp() override {
        write_file(dir.file("a.txt"), "one\nalpha\nthree\n");
        write_file(dir.file("b.txt"), "bee\n");
        write_file(dir.file("c.txt"), std::string("tracked\0bytes\r\n", 15), 0755);
        write_file(dir.file(".gitignore"), ".tarnwick/\nignored.txt\n");
        write_file(dir.file("ignored.txt"), "kept out\n");
        git(dir, "git init -q . && git add a.txt b.txt c.txt .gitignore && git commit -qm start");
        // Taken after the commit, so the objects and index that the setup itself wrote belong to
        // the baseline.
        before = tree_of(dir.path() + "/.git");
    }

    twtest::TempDir dir;
    std::map<std::string, std::string> before;
};

TEST_F(Undo, TakesBackEditsWritesAndWhatACommandRemovedLeavingGitAlone) {
    Ran ran = turn(dir, two_edits_and_a_removal);
    ASSERT_EQ(ran.code, 0) << ran.err;
    ASSERT_FALSE(fs::exists(dir.file("c.txt")));
    ASSERT_EQ(read_file(dir.file("b.txt")), "replaced\n");

    Ran undone = undo(dir);
    EXPECT_EQ(undone.code, 0) << undone.err;
    // The diff first, then what was put back.
    EXPECT_NE(undone.out.find("--- a/a.txt\n+++ b/a.txt\n@@ -1,3 +1,3 @@\n one\n-alpha\n+ALPHA"), std::string::npos)
        << undone.out;
    // "deleted" tells what the turn did to c.txt, which is back afterwards, while "removed" tells
    // what the undo did to d.txt.
    EXPECT_NE(undone.out.find("deleted c.txt\n"), std::string::npos) << undone.out;
    EXPECT_NE(undone.out.find("removed d.txt\n"), std::string::npos) << undone.out;
    EXPECT_EQ(read_file(dir.file("a.txt")), "one\nalpha\nthree\n");
    EXPECT_EQ(read_file(dir.file("b.txt")), "bee\n");
    EXPECT_EQ(read_file(dir.file("c.txt")), std::string("tracked\0bytes\r\n", 15));
    EXPECT_EQ(fs::status(dir.file("c.txt")).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_FALSE(fs::exists(dir.file("d.txt")));
    EXPECT_EQ(read_file(dir.file("ignored.txt")), "kept out\n");
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both maps, binary git objects
    // included, when they differ.
    EXPECT_TRUE(tree_of(dir.path() + "/.git") == before) << "the user's repository was written to";

    // The turn is undone: there is nothing more.
    Ran again = undo(dir);
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_NE(again.out.find("nothing to undo"), std::string::npos) << again.out;
}

TEST_F(Undo, RefusesWholeWhenAFileChangedSinceAndNamesIt) {
    ASSERT_EQ(turn(dir, two_edits_and_a_removal).code, 0);
    // b.txt now holds neither its content from before the turn nor what the turn wrote, so
    // restoring it would lose this edit.
    write_file(dir.file("b.txt"), "the user's own edit\n");

    Ran refused = undo(dir);
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("changed since, so nothing was restored: b.txt"), std::string::npos) << refused.err;
    // Only the file in conflict is named. a.txt could have been restored, yet it keeps ALPHA: one
    // conflict holds back the whole undo.
    EXPECT_EQ(refused.err.find("a.txt"), std::string::npos) << refused.err;
    EXPECT_EQ(read_file(dir.file("a.txt")), "one\nALPHA\nthree\n");
    EXPECT_FALSE(fs::exists(dir.file("c.txt")));
    EXPECT_EQ(read_file(dir.file("b.txt")), "the user's own edit\n");
}

TEST_F(Undo, AsksOrRefusesWithoutATerminal) {
    ASSERT_EQ(turn(dir, two_edits_and_a_removal).code, 0);
    // The empty list drops the default --yes. Exit code 2 tells this refusal apart from the 1
    // given for a changed file.
    Ran refused = undo(dir, {});
    EXPECT_EQ(refused.code, 2);
    EXPECT_NE(refused.err.find("--yes"), std::string::npos) << refused.err;
    EXPECT_EQ(read_file(dir.file("b.txt")), "replaced\n");
}

TEST_F(Undo, TakesBackOneTurnAtATimeNewestFirst) {
    ASSERT_EQ(turn(dir, {{"run", R"({"command":"echo one > n.txt"})"}}).code, 0);
    // --continue puts this turn in the same session, so that session has two turns to take back.
    ASSERT_EQ(turn(dir, {{"run", R"({"command":"rm n.txt a.txt && mkdir sub && echo two > sub/x"})"}}, {"--continue"})
                  .code,
              0);
    ASSERT_EQ(undo(dir).code, 0);
    // n.txt was never committed, so its content can only come from what was kept before the second
    // turn.
    EXPECT_EQ(read_file(dir.file("n.txt")), "one\n");
    EXPECT_EQ(read_file(dir.file("a.txt")), "one\nalpha\nthree\n");
    EXPECT_FALSE(fs::exists(dir.file("sub/x")));
    ASSERT_EQ(undo(dir).code, 0);
    EXPECT_FALSE(fs::exists(dir.file("n.txt")));
    EXPECT_TRUE(tree_of(dir.path() + "/.git") == before) << "the user's repository was written to";
}

TEST_F(Undo, AFileTooBigToKeepIsNamedAndLeftAsItIs) {
    // 4194305 bytes is one more than file_limit (4194304). small.txt comes from the same command
    // and shows that one oversized file does not stop the rest from being undone.
    Ran ran = turn(dir, {{"run", R"({"command":"head -c 4194305 /dev/zero > big.bin && echo s > small.txt"})"}});
    ASSERT_EQ(ran.code, 0) << ran.err;
    Ran undone = undo(dir);
    EXPECT_EQ(undone.code, 0) << undone.err;
    EXPECT_NE(undone.out.find("big.bin: not kept, left as it is\n"), std::string::npos) << undone.out;
    EXPECT_NE(undone.out.find("removed small.txt\n"), std::string::npos) << undone.out;
    EXPECT_EQ(fs::file_size(dir.file("big.bin")), 4194305u);
    EXPECT_FALSE(fs::exists(dir.file("small.txt")));
}

TEST(UndoOutsideGit, SaysOnceThatRunCannotBeUndoneAndStillTakesBackFiles) {
    twtest::TempDir dir;
    // run is called twice so that the check for a single note means something, with a write in
    // between that can still be undone.
    Ran ran = turn(dir, {{"run", R"({"command":"echo x > y.txt"})"},
                         {"write", R"({"path":"new.txt","content":"n"})"},
                         {"run", R"({"command":"true"})"}});
    ASSERT_EQ(ran.code, 0) << ran.err;
    std::string transcript;
    // The transcript is found by its extension, as the test does not know its name.
    for (const auto &entry : fs::directory_iterator(dir.file(".tarnwick")))
        if (entry.path().extension() == ".jsonl") transcript = read_file(entry.path().string());
    const std::string note = "what run changes cannot be undone";
    std::size_t first = transcript.find(note);
    EXPECT_NE(first, std::string::npos) << transcript;
    // Had the note been missing, first + 1 would wrap from npos to 0 and search the whole text
    // again, so this check adds no second failure.
    EXPECT_EQ(transcript.find(note, first + 1), std::string::npos) << transcript;

    Ran undone = undo(dir);
    EXPECT_EQ(undone.code, 0) << undone.err;
    EXPECT_FALSE(fs::exists(dir.file("new.txt")));
    // y.txt came from run, so it stays, while new.txt from the write tool is gone.
    EXPECT_EQ(read_file(dir.file("y.txt")), "x\n");
}

} // namespace
