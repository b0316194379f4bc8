// Child processes as every caller uses them: argument vector, private
// environment, standard input and error choices, the drain's endings, and
// reaping on every path. The stop request of SIGINT and SIGTERM. Control
// bytes made visible for the terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <poll.h>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "fixtures/testenv.hpp"
#include "platform/child.hpp"
#include "platform/run.hpp"
#include "platform/stop_signal.hpp"
#include "platform/visible.hpp"

namespace {

// The defaults describe a child that did not start: run() returns them untouched when start()
// fails, with status still -1.
struct Outcome {
    bool started = false;
    tw::DrainEnd end = tw::DrainEnd::Failed;
    std::string output;
    // The raw wait status. Read it through tw::exit_code_of or the WIFSIGNALED family before
    // comparing it with an exit code.
    int status = -1;
};

// Starts one child, collects its output and waits for it. An empty keep_going places no stop of
// the caller's on the reading.
Outcome run(const tw::SpawnOptions &options, const tw::DrainLimits &limits = {},
        const std::function<bool(const std::string &)> &keep_going = nullptr) {
    Outcome r;
    tw::Child child;
    std::string error;
    r.started = child.start(options, error);
    if (!r.started) return r;
    // keep_going sees the output gathered so far, not the new piece, so a test such as "fewer than
    // 5 bytes" does not depend on how the reads split it.
    r.end = tw::drain(child, limits, [&](std::string_view piece) {
        r.output.append(piece);
        return !keep_going || keep_going(r.output);
    });
    // An ending other than Eof can leave the child asleep for 30 seconds, and wait() would sit
    // that out. After Eof no kill is sent, so the child's own exit status survives.
    if (r.end != tw::DrainEnd::Eof) child.kill();
    child.close_output();
    r.status = child.wait();
    return r;
}

// Runs the script through a fixed shell path, so PATH plays no part in finding the shell. The
// script is one argument, which the shell alone parses.
tw::SpawnOptions shell(const std::string &script) {
    tw::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", script};
    o.search_path = false;
    return o;
}

struct SpawnCase {
    const char *name;
    // A function rather than a finished value: both passes of the test build fresh options, so the
    // before_exec set for the forked pass touches no other run.
    std::function<tw::SpawnOptions()> options;
    std::string output;
    int exit_code;
};

// googletest finds this by its name and prints the case name on failure, instead of the raw bytes
// of the struct.
void PrintTo(const SpawnCase &c, std::ostream *os) { *os << c.name; }

class SpawnTest : public ::testing::TestWithParam<SpawnCase> {};

// Returning 0 lets the child go on to exec. A nonzero return is taken as an errno value and makes
// the start fail, as the EPERM case further down checks.
int nothing_before_exec(const void *) { return 0; }

// Each case twice: spawned, and forked with work of its own before exec,
// which must set the child up the same way.
TEST_P(SpawnTest, RunsAndReportsOutputAndExit) {
    const SpawnCase &c = GetParam();
    for (bool forked : {false, true}) {
        SCOPED_TRACE(forked ? "forked" : "spawned");
        tw::SpawnOptions o = c.options();
        if (forked) o.before_exec = nothing_before_exec;
        Outcome r = run(o);
        // A failed start ends the whole test here, so the checks below do not run on the defaults
        // of Outcome.
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.end, tw::DrainEnd::Eof);
        EXPECT_EQ(r.output, c.output);
        EXPECT_EQ(tw::exit_code_of(r.status), c.exit_code);
    }
}

// 1048576 bytes, sixteen times the usual 64 KiB a Linux pipe holds, so the input cannot be handed
// over in one go before the child reads.
const std::string big_input(1 << 20, 'x');

INSTANTIATE_TEST_SUITE_P(
    Child, SpawnTest,
    ::testing::Values(
        SpawnCase{"path_search", [] {
                      tw::SpawnOptions o;
                      o.argv = {"printf", "%s|%s", "a b", "$HOME"}; // no shell: nothing is expanded
                      return o;
                  },
                  "a b|$HOME", 0},
        SpawnCase{"exit_code", [] { return shell("exit 3"); }, "", 3},
        SpawnCase{"stderr_inherited_not_captured", [] { return shell("echo out; echo err >&2"); }, "out\n", 0},
        SpawnCase{"stderr_merged", [] {
                      // The shell runs the two echoes one after the other into the same pipe,
                      // which is why the order "out", "err" can be expected exactly.
                      auto o = shell("echo out; echo err >&2");
                      o.stderr_mode = tw::ChildStderr::Merge;
                      return o;
                  },
                  "out\nerr\n", 0},
        SpawnCase{"stderr_null", [] {
                      // The error line comes first here, so a leak would show up as "err" ahead of
                      // "out".
                      auto o = shell("echo err >&2; echo out");
                      o.stderr_mode = tw::ChildStderr::Null;
                      return o;
                  },
                  "out\n", 0},
        SpawnCase{"stdin_null_is_at_eof", [] { return shell("cat; echo end"); }, "end\n", 0},
        SpawnCase{"stdin_pipe", [] {
                      auto o = shell("cat");
                      o.stdin_mode = tw::ChildStdin::Pipe;
                      o.stdin_data = "line one\nline two";
                      return o;
                  },
                  "line one\nline two", 0},
        SpawnCase{"stdin_pipe_larger_than_the_pipe", [] {
                      // Some versions of wc pad the count with spaces; tr removes them, leaving
                      // "1048576" and a line feed.
                      auto o = shell("wc -c | tr -d ' '");
                      o.stdin_mode = tw::ChildStdin::Pipe;
                      o.stdin_data = big_input;
                      return o;
                  },
                  std::to_string(1 << 20) + "\n", 0},
        SpawnCase{"stdin_pipe_child_not_reading", [] { // must not raise SIGPIPE here
                      // The shell closes its own standard input, then stays alive for 0.1 s, so
                      // the parent is writing to a pipe that has lost its reader while the child
                      // still runs. The output and exit code must come through regardless.
                      auto o = shell("exec 0<&-; sleep 0.1; echo done");
                      o.stdin_mode = tw::ChildStdin::Pipe;
                      o.stdin_data = big_input;
                      return o;
                  },
                  "done\n", 0},
        SpawnCase{"extra_env_replaces", [] {
                      auto o = shell("echo \"$TW_CHILD_ONLY\"");
                      o.extra_env = {"TW_CHILD_ONLY=child value"};
                      return o;
                  },
                  "child value\n", 0},
        SpawnCase{"unset_env", [] {
                      // The form without a colon substitutes only for an unset variable. An empty
                      // HOME would print "[]", so "[unset]" proves that the variable is gone and
                      // not merely blank.
                      auto o = shell("echo \"[${HOME-unset}]\"");
                      o.unset_env = {"HOME"};
                      return o;
                  },
                  "[unset]\n", 0},
        SpawnCase{"cwd", [] {
                      auto o = shell("pwd");
                      o.cwd = "/";
                      return o;
                  },
                  "/\n", 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The same name holds a different value in the parent. The first run must see the replacement,
// getenv must still see the parent's value, and a second child without extra_env must inherit that
// value.
TEST(Child, ExtraEnvironmentStaysInTheChild) {
    twtest::EnvGuard guard("TW_CHILD_ONLY", "parent value");
    auto o = shell("echo \"$TW_CHILD_ONLY\"");
    o.extra_env = {"TW_CHILD_ONLY=child value"};
    EXPECT_EQ(run(o).output, "child value\n");
    EXPECT_STREQ(std::getenv("TW_CHILD_ONLY"), "parent value");
    EXPECT_EQ(run(shell("echo \"$TW_CHILD_ONLY\"")).output, "parent value\n");
}

// A long-lived child that answers requests: its input stays open between
// them, its standard error can go to a file, and SIGTERM asks it to end.
TEST(Child, StreamedInputStaysOpenUntilClosed) {
    twtest::TempDir dir;
    // The loop answers one line at a time on both outputs. read fails at the end of input, and
    // that alone leads to the final "done".
    auto o = shell("while read line; do echo \"got $line\"; echo \"note $line\" >&2; done; echo done");
    o.stdin_mode = tw::ChildStdin::Stream;
    o.stderr_mode = tw::ChildStderr::File;
    o.stderr_file = dir.file("err.log");
    tw::Child child;
    std::string error;
    ASSERT_TRUE(child.start(o, error)) << error;
    std::string out;
    // Reads until text occurs somewhere in out, which gathers output across calls, so a text
    // already received would be found again. Finding it makes the callback return false, so Capped
    // means success here; the 10 s wall clock keeps a missing reply from hanging the test.
    auto until = [&](const std::string &text) {
        tw::DrainLimits limits;
        limits.wall_ms = 10000;
        return tw::drain(child, limits, [&](std::string_view piece) {
            out.append(piece);
            return out.find(text) == std::string::npos;
        });
    };
    for (const char *line : {"one", "two"}) {
        ASSERT_TRUE(child.send_input(std::string(line) + "\n"));
        // Waiting for the reply before sending the next line shows that the child answers while
        // its input is still open.
        until(std::string("got ") + line + "\n");
    }
    EXPECT_EQ(out, "got one\ngot two\n");
    // Closing gives the child its end of input. The later send is refused, so "three" appears
    // neither in the output nor in the error file.
    child.close_input();
    EXPECT_FALSE(child.send_input("three\n"));
    EXPECT_EQ(until("done\n"), tw::DrainEnd::Capped);
    // The wait comes before err.log is read, because the file is complete only once the child has
    // ended.
    EXPECT_EQ(tw::exit_code_of(child.wait()), 0);
    EXPECT_EQ(twtest::read_file(dir.file("err.log")), "note one\nnote two\n");

    // The same Child is used again after its first process was waited for. exec puts sleep in the
    // shell's place, so SIGTERM reaches the sleeping process itself and its death is the status
    // seen.
    ASSERT_TRUE(child.start(shell("exec sleep 30"), error));
    child.terminate();
    int status = child.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST(Child, ProgramThatCannotRunFailsToStart) {
    twtest::TempDir dir;
    std::string plain = dir.file("plain");
    // The content is a valid script, but mode 0644 has no execute bit, so the expected error is
    // EACCES and not ENOENT.
    twtest::write_file(plain, "#!/bin/sh\necho never\n", 0644);
    // One row for each way a start can fail. In argument_too_long the single argument has 262144
    // bytes, above the 131072 that Linux allows for one argument with 4 KiB pages, hence E2BIG.
    struct {
        const char *name;
        std::vector<std::string> argv;
        bool search_path;
        int error_number;
        int (*before_exec)(const void *) = nullptr; // set: the child is forked
        // The step named at the front of the error text. A forked child reports "exec" or "before
        // exec" instead, depending on how far it got.
        const char *call = "posix_spawn";
    } cases[] = {
        {"missing_through_path", {"tw-no-such-program-here"}, true, ENOENT},
        {"missing_by_path", {"/nonexistent/tw-no-such-program"}, false, ENOENT},
        {"no_search_without_slash", {"sh", "-c", "true"}, false, ENOENT},
        {"not_executable", {plain}, false, EACCES},
        {"argument_too_long", {"/bin/echo", std::string(256 * 1024, 'a')}, false, E2BIG},
        {"forked_missing_through_path", {"tw-no-such-program-here"}, true, ENOENT, nothing_before_exec, "exec"},
        {"forked_work_before_exec_fails", {"/bin/true"}, false, EPERM, [](const void *) { return EPERM; },
         "before exec"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tw::SpawnOptions o;
        o.argv = c.argv;
        o.search_path = c.search_path;
        o.before_exec = c.before_exec;
        tw::Child child;
        std::string error;
        // Cleared so that an ENOENT left by the previous row cannot satisfy the check below.
        errno = 0;
        EXPECT_FALSE(child.start(o, error));
        EXPECT_EQ(errno, c.error_number);
        EXPECT_EQ(error, std::string(c.call) + ": " + std::strerror(c.error_number));
        EXPECT_EQ(child.start_failure(), tw::StartFailure::Program);
        EXPECT_FALSE(child.running());
        // With no process to wait for, wait() returns -1 at once instead of blocking.
        EXPECT_EQ(child.wait(), -1);
        ASSERT_TRUE(child.start(shell("true"), error)); // the record is reusable
        // A successful start must also clear the failure recorded by the one before it.
        EXPECT_EQ(child.start_failure(), tw::StartFailure::None);
    }
}

TEST(Child, DrainEndings) {
    // Shared by two callbacks of the "cancelled" row: keep_going raises it once "ready" has
    // arrived, and the cancel check in the limits reads it. keep_going still returns true, so the
    // ending has to come from the cancel check and not from the caller's stop.
    std::atomic<bool> cancel{false};
    struct {
        const char *name;
        // In the rows, the first number is the silence limit in milliseconds, with -1 for none,
        // and the third entry is the cancel check.
        tw::DrainLimits limits;
        std::function<bool(const std::string &)> keep_going;
        tw::DrainEnd end;
    } cases[] = {
        {"silence_limit", {80, 4096, nullptr, 50}, nullptr, tw::DrainEnd::Silent},
        {"cancelled", {-1, 4096, [&] { return cancel.load(); }, 20},
         [&](const std::string &out) {
             cancel = out.find("ready") != std::string::npos;
             return true;
         },
         tw::DrainEnd::Cancelled},
        {"capped_by_the_caller", {}, [](const std::string &out) { return out.size() < 5; }, tw::DrainEnd::Capped},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each row, since the flag lives outside the loop.
        cancel = false;
        // Prints, then stays silent far longer than any limit here.
        Outcome r = run(shell("echo ready; exec sleep 30"), c.limits, c.keep_going);
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.end, c.end);
        EXPECT_EQ(r.output.substr(0, 5), "ready");
        ASSERT_TRUE(WIFSIGNALED(r.status));
        EXPECT_EQ(WTERMSIG(r.status), SIGKILL);
        // A child killed by a signal has no exit code, and exit_code_of says so with -1.
        EXPECT_EQ(tw::exit_code_of(r.status), -1);
    }
}

TEST(Child, SilenceCountsFromTheLastOutput) {
    // Output every 30 ms keeps a 200 ms silence limit from firing.
    Outcome r = run(shell("for i in 1 2 3 4 5 6; do echo $i; sleep 0.03; done"), {200, 4096, nullptr, 50});
    EXPECT_EQ(r.end, tw::DrainEnd::Eof);
    EXPECT_EQ(r.output, "1\n2\n3\n4\n5\n6\n");
}

// Asks the kernel whether the process is still our child. A running child gives 0 and an ended but
// unreaped one gives its pid; ECHILD means it was already waited for. The question itself reaps a
// zombie, so a second call would answer true for it.
bool reaped(pid_t pid) {
    int status;
    return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(Child, AlwaysReaped) {
    pid_t pid;
    {
        tw::Child child;
        std::string error;
        ASSERT_TRUE(child.start(shell("exec sleep 30"), error));
        pid = child.pid();
    } // destructor: SIGKILL and reap
    EXPECT_TRUE(reaped(pid));

    tw::Child child;
    std::string error;
    ASSERT_TRUE(child.start(shell("exec sleep 30"), error));
    pid = child.pid();
    ASSERT_TRUE(child.start(shell("exit 4"), error)); // a restart reaps the first child
    EXPECT_TRUE(reaped(pid));
    int status = 0;
    // Polls without sleeping until the child has ended; try_wait fills status when it returns
    // true.
    while (!child.try_wait(status)) {
    }
    EXPECT_EQ(tw::exit_code_of(status), 4);
    EXPECT_FALSE(child.running());

    tw::Child moved_from;
    ASSERT_TRUE(moved_from.start(shell("exec sleep 30"), error));
    pid = moved_from.pid();
    {
        // The move hands the process over, so moved_from no longer counts as running and the end
        // of this block, where owner is destroyed, must kill and reap it.
        tw::Child owner(std::move(moved_from));
        EXPECT_FALSE(moved_from.running());
    }
    EXPECT_TRUE(reaped(pid));
}


// Runs to the end: how each cap treats the piece that reaches it and the
// child after it, and the limits that end a run early.
struct CapCase {
    const char *name;
    tw::OutputCap::Piece piece;
    tw::OutputCap::Then then;
    // A range, because a read may return fewer than the 1000 bytes asked for. With a cap of 3000,
    // Drop refuses the piece that would pass it: that piece has at most 1000 bytes, so at least
    // 2001 were kept. Over keeps that piece whole, giving 3001 to 4000. Cut gives exactly 3000.
    std::size_t least, most; // the bytes kept
    tw::DrainEnd end;
};

void PrintTo(const CapCase &c, std::ostream *os) { *os << c.name; }

class CapTest : public ::testing::TestWithParam<CapCase> {};

TEST_P(CapTest, KeepsWhatTheCapAllowsAndEndsTheChildAsItSays) {
    const CapCase &c = GetParam();
    tw::RunLimits limits;
    limits.chunk = 1000;
    limits.cap = {3000, c.piece, c.then};
    std::string output;
    // 10000 bytes, then a wait that only a kill cuts short while reading goes on.
    const bool kills = c.then == tw::OutputCap::Then::Kill;
    // exec makes sleep the process that receives the kill. In the other script the semicolon lets
    // the shell reach "exit 3" even if the closed pipe ends head early.
    auto o = shell(std::string("head -c 10000 /dev/zero; ") + (kills ? "exec sleep 30" : "exit 3"));
    // Returning true throughout leaves the ending to the cap, not to this callback.
    tw::RunResult r = tw::run_to_end(o, limits, [&](std::string_view piece) {
        output.append(piece);
        return true;
    });
    EXPECT_TRUE(r.cut);
    EXPECT_EQ(r.end, c.end);
    EXPECT_GE(output.size(), c.least);
    EXPECT_LE(output.size(), c.most);
    if (kills) EXPECT_EQ(r.signal(), SIGKILL);
    else EXPECT_EQ(r.exit_code(), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Run, CapTest,
    ::testing::Values(
        CapCase{"cut_then_close", tw::OutputCap::Piece::Cut, tw::OutputCap::Then::ClosePipe, 3000, 3000,
                tw::DrainEnd::Capped},
        CapCase{"drop_then_kill", tw::OutputCap::Piece::Drop, tw::OutputCap::Then::Kill, 2001, 3000,
                tw::DrainEnd::Capped},
        CapCase{"over_then_close", tw::OutputCap::Piece::Over, tw::OutputCap::Then::ClosePipe, 3001, 4000,
                tw::DrainEnd::Capped},
        CapCase{"drop_and_read_on", tw::OutputCap::Piece::Drop, tw::OutputCap::Then::ReadOn, 2001, 3000,
                tw::DrainEnd::Eof}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Run, LimitsEndTheChildAndItIsReaped) {
    struct {
        const char *name;
        int silence_ms;
        std::int64_t wall_ms;
        tw::DrainEnd end;
    } cases[] = {
        {"silence", 100, -1, tw::DrainEnd::Silent},
        // Output every 10 ms keeps the silence limit from ever firing.
        {"wall_clock", 1000, 200, tw::DrainEnd::WallClock},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tw::RunLimits limits;
        limits.silence_ms = c.silence_ms;
        limits.wall_ms = c.wall_ms;
        // The wall clock row needs a child that keeps printing; the silence row prints once and
        // then goes quiet. A wall_ms of -1 means no wall clock.
        std::string printer = c.wall_ms >= 0 ? "while :; do echo x; sleep 0.01; done" : "echo x; exec sleep 30";
        tw::RunResult r = tw::run_to_end(shell(printer), limits, [](std::string_view) { return true; });
        EXPECT_EQ(r.end, c.end);
        EXPECT_EQ(r.signal(), SIGKILL);
        EXPECT_FALSE(r.cut);
    }
}

TEST(Run, WatchingTheChildsOwnEnd) {
    struct {
        const char *name;
        // Scripts with a background job print its pid through $!, which is how the test finds the
        // job afterwards.
        const char *script;
        tw::DrainEnd end;
        int exit_code; // -1: killed
        bool job_killed;
    } cases[] = {
        {"output ends with the child", "exit 0", tw::DrainEnd::Eof, 0, false},
        {"a job holding the output outlasts the grace", "sleep 30 & echo $!", tw::DrainEnd::Held, 0, true},
        {"a job that let go of the output is left", "sleep 30 >/dev/null & echo $!", tw::DrainEnd::Eof, 0, false},
        // Ends at the wall clock, not when the output does; the kill takes
        // the whole group, a job that holds nothing of ours included.
        {"a child that closed its output is held to the limits", "sleep 30 >/dev/null & echo $!; exec >&-; sleep 30",
         tw::DrainEnd::WallClock, -1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tw::SpawnOptions o = shell(c.script);
        // Puts the child and its background jobs into one group of their own, so a kill can reach
        // the jobs without touching the test process.
        o.own_process_group = true;
        tw::RunLimits limits;
        limits.wall_ms = 300;
        // How long the output may stay open after the child has exited. In the second row the
        // shell exits at once with 0 while sleep holds the pipe, so the run ends as Held after
        // about 50 ms, well before the 300 ms wall clock.
        limits.exit_grace_ms = 50;
        std::string out;
        tw::RunResult r = tw::run_to_end(o, limits, [&](std::string_view piece) {
            out.append(piece);
            return true;
        });
        EXPECT_EQ(r.end, c.end);
        EXPECT_EQ(r.exit_code(), c.exit_code);
        if (c.exit_code < 0) {
            EXPECT_EQ(r.signal(), SIGKILL);
        }
        // The first row prints nothing, so atoi gives 0 and the block is skipped. The check
        // matters because kill with pid 0 would signal the test's own process group.
        if (const pid_t job = std::atoi(out.c_str()); job > 0) {
            // A job that should die gets up to 10 s to disappear; one that should survive is
            // checked without waiting. The kill that follows ends the survivor, which would
            // otherwise sleep on for 30 s.
            EXPECT_EQ(twtest::eventually([&] { return !twtest::process_running(job); }, c.job_killed ? 10000 : 0), c.job_killed);
            ::kill(job, SIGKILL);
        }
    }
}

// A missing program counts as the program's failure, not the runner's. It gets exit code 127, the
// one a shell uses for a command not found, while the errno and the message keep the exact cause.
TEST(Run, AProgramThatCannotRunEndsAsAForkedChildWould) {
    tw::SpawnOptions o;
    o.argv = {"/nonexistent/tw-no-such-program"};
    tw::RunResult r = tw::run_to_end(o, {}, [](std::string_view) { return true; });
    EXPECT_EQ(r.failure, tw::StartFailure::Program);
    EXPECT_FALSE(r.runner_failed());
    EXPECT_EQ(r.start_errno, ENOENT);
    EXPECT_EQ(r.start_error, std::string("posix_spawn: ") + std::strerror(ENOENT));
    EXPECT_EQ(r.exit_code(), 127);
}

TEST(Run, ManyAtOnceReportThoseThatEndAndKillTheRestAtTheWallClock) {
    tw::Child quick, slow;
    // Writes 5000 bytes against a cap of 1000. ReadOn goes on reading and discarding, so the child
    // can finish and report its exit code 2.
    ASSERT_EQ(tw::launch(quick, shell("head -c 5000 /dev/zero; exit 2")).failure, tw::StartFailure::None);
    ASSERT_EQ(tw::launch(slow, shell("echo slow; exec sleep 30")).failure, tw::StartFailure::None);
    // Noted now, because the child is reaped by the time the check at the end needs its pid.
    const pid_t slow_pid = slow.pid();
    // The position in this vector is the index i that both callbacks receive: 0 for quick, 1 for
    // slow.
    std::vector<tw::Child *> children{&quick, &slow};
    tw::RunAllLimits limits;
    limits.wall_ms = 300;
    limits.poll_ms = 50;
    limits.cap = {1000, tw::OutputCap::Piece::Drop, tw::OutputCap::Then::ReadOn};
    std::vector<std::string> output(2);
    std::vector<int> ended(2, 0);
    EXPECT_EQ(tw::run_all_to_end(
                  children, limits, [&](std::size_t i, std::string_view piece) { output[i].append(piece); },
                  [&](std::size_t i, const tw::RunResult &r) {
                      // Counts the reports. The checks for exit code 2 and a cut output fit quick
                      // alone, which works because a child killed at the wall clock is not
                      // reported here.
                      ++ended[i];
                      EXPECT_EQ(r.exit_code(), 2);
                      EXPECT_TRUE(r.cut);
                  }),
              tw::DrainAllEnd::WallClock);
    EXPECT_EQ(ended, (std::vector<int>{1, 0}));
    // Only an upper bound: Drop discards a whole piece that would pass the cap, so a large first
    // read may leave nothing.
    EXPECT_LE(output[0].size(), 1000u);
    EXPECT_EQ(output[1], "slow\n");
    EXPECT_FALSE(slow.running());
    EXPECT_TRUE(reaped(slow_pid));
}

// Passing no new action makes sigaction a pure query, whereas std::signal would have to replace
// the handler to learn the old one.
void (*handler_of(int signal))(int) {
    struct sigaction now {};
    sigaction(signal, nullptr, &now);
    return now.sa_handler;
}

// A timeout of 0 makes poll look once and return, so a descriptor with nothing to read gives false
// instead of blocking.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// The request outlives the helper that saw the signal, and each helper puts
// back the handlers it found.
TEST(StopSignal, FirstSignalStopsForGoodAndTheHandlersComeBack) {
    // Ignoring both signals gives a starting state that differs from the default, so the checks
    // can tell restoring the old handlers from resetting them.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    {
        tw::StopSignal stop;
        EXPECT_FALSE(stop.requested());
        ASSERT_GE(stop.wake_fd(), 0);
        EXPECT_FALSE(readable(stop.wake_fd()));
        // raise returns only after the handler has run, so the request can be checked at once,
        // without waiting.
        ASSERT_EQ(std::raise(SIGTERM), 0);
        EXPECT_TRUE(stop.requested());
        EXPECT_TRUE(readable(stop.wake_fd()));
        EXPECT_EQ(handler_of(SIGTERM), SIG_DFL) << "a second SIGTERM ends the process";
        EXPECT_NE(handler_of(SIGINT), SIG_IGN);
    }
    EXPECT_EQ(handler_of(SIGINT), SIG_IGN);
    EXPECT_EQ(handler_of(SIGTERM), SIG_IGN);
    {
        tw::StopSignal later;
        // The new helper saw no signal of its own: the request is kept for the whole process, and
        // its wake descriptor is readable from the start.
        EXPECT_TRUE(later.requested());
        EXPECT_TRUE(readable(later.wake_fd()));
    }
    // Leaves the default handling for whatever runs next in this process. The stop request itself
    // remains set.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

struct VisibleCase {
    const char *name;
    std::string text;
    std::string kept;  // shown with line feeds kept
    std::string shown; // shown on one line
};

// With line feeds kept, a carriage return directly before one stays too, while a lone one becomes
// \x0d. U+009B, encoded as c2 9b, is shown by its code as \x9b, but malformed UTF-8 is shown byte
// by byte. Some literals are split in two because a hex escape would swallow the digits after it,
// and the text with a NUL is given its length of 6 because the constructor would otherwise stop
// there.
TEST(Visible, ControlBytesAndBrokenUtf8BecomeHexAndTextStays) {
    const VisibleCase cases[] = {
        {"plain text and tabs", "a b\tc ~", "a b\tc ~", "a b\tc ~"},
        {"cursor and erase", "ls\x1b[2K\rrm", "ls\\x1b[2K\\x0drm", "ls\\x1b[2K\\x0drm"},
        {"title", "\x1b]2;owned\x07", "\\x1b]2;owned\\x07", "\\x1b]2;owned\\x07"},
        {"line ends", "a\nb\r\nc\n", "a\nb\r\nc\n", "a\\x0ab\\x0d\\x0ac\\x0a"},
        {"lone carriage returns", "a\rb\r", "a\\x0db\\x0d", "a\\x0db\\x0d"},
        {"nul, backspace and del", std::string("a\0b\bc\x7f", 6), "a\\x00b\\x08c\\x7f", "a\\x00b\\x08c\\x7f"},
        {"c1 controls", "\xc2\x9b" "31m\xc2\x80", "\\x9b31m\\x80", "\\x9b31m\\x80"},
        {"characters", "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"raw c1 and latin-1 bytes", "\x9b" "1m caf\xe9", "\\x9b1m caf\\xe9", "\\x9b1m caf\\xe9"},
        {"overlong, surrogate, beyond U+10FFFF", "\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80",
         "\\xc0\\xaf\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80", "\\xc0\\xaf\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},
        {"cut character", "ok\xe2\x82", "ok\\xe2\\x82", "ok\\xe2\\x82"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tw::visible(c.text, tw::LineFeeds::Keep), c.kept) << c.name;
        EXPECT_EQ(tw::visible(c.text, tw::LineFeeds::Show), c.shown) << c.name;
    }
}

// However a stream is cut into pieces, it is shown as the whole text is.
TEST(Visible, PiecesShowWhatTheWholeTextShows) {
    // Holds characters of two and four bytes, a CR LF pair, an escape, a C1 control and a final
    // lone carriage return, so the small piece sizes cut through sequences whose display depends
    // on the bytes that follow.
    const std::string text = "caf\xc3\xa9 \xf0\x9f\x98\x80 a\r\nb\x1b[2K\xc2\x9b\r";
    for (std::size_t size = 1; size <= 4; ++size) {
        tw::VisiblePieces pieces(tw::LineFeeds::Keep);
        std::string shown;
        for (std::size_t at = 0; at < text.size(); at += size) shown += pieces.next(text.substr(at, size));
        // Fetches what next() held back. The final carriage return can be judged only once it is
        // known that no line feed follows.
        shown += pieces.rest();
        EXPECT_EQ(shown, tw::visible(text, tw::LineFeeds::Keep)) << size;
    }
    tw::VisiblePieces pieces(tw::LineFeeds::Keep);
    // The first two bytes of a four-byte character are withheld, since the next piece might
    // complete it.
    EXPECT_EQ(pieces.next("ab\xf0\x9f"), "ab");
    EXPECT_EQ(pieces.rest(), "\\xf0\\x9f") << "a character the stream never finished";
}

} // namespace
