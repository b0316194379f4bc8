// The one way tarnwick runs a child process: curl, the run tool's shell,
// delegates, command scripts. A Child is started with posix_spawn (the
// agent's process may be large, so no full fork) unless it has work of its
// own before exec (before_exec), its output arrives through
// a pipe that drain() reads with poll, and it is always reaped: the
// destructor kills (SIGKILL) and reaps a child that was not waited for.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"

namespace tw {

enum class ChildStdin {
    Null,    // /dev/null
    Inherit, // the caller's standard input
    Pipe,    // a pipe fed with SpawnOptions::stdin_data, then closed
    Stream,  // a pipe kept open for send_input() until close_input() (a server's requests)
};

enum class ChildStderr {
    Inherit, // the caller's standard error
    Merge,   // into the output pipe, beside standard output
    Null,    // /dev/null
    File,    // appended to SpawnOptions::stderr_file (created 0600 when missing)
};

struct SpawnOptions {
    // argv[0] is executed directly when it contains a slash or when
    // search_path is false; otherwise it is looked up through the caller's
    // PATH (a PATH in extra_env changes only what the child sees).
    std::vector<std::string> argv;
    bool search_path = true;
    // "NAME=value" entries set only in the child (replacing the caller's
    // value of NAME); the caller's own environment is never touched.
    std::vector<std::string> extra_env;
    // Names removed from the child's environment.
    std::vector<std::string> unset_env;
    ChildStdin stdin_mode = ChildStdin::Null;
    std::string stdin_data;
    ChildStderr stderr_mode = ChildStderr::Inherit;
    std::string stderr_file;
    // Working directory of the child; empty keeps the caller's.
    std::string cwd;
    // The child leads a process group of its own, so killing it kills what
    // it started there too (a shell's background jobs). It then no longer
    // gets the terminal's signals: Ctrl-C reaches it only through the
    // caller's cancel check.
    bool own_process_group = false;
    // Work for the child itself between fork and exec (entering a sandbox):
    // only system calls, since the parent may have threads. Non-zero is the
    // errno of what failed, and the program is not run. Setting it makes
    // the start a fork instead of a spawn.
    int (*before_exec)(const void *context) = nullptr;
    const void *before_exec_context = nullptr;
};

// Which stage of start() failed.
enum class StartFailure {
    None,
    Pipe,    // a pipe could not be made
    Process, // no process could be created (what fork reports: EAGAIN, ENOMEM, ENOSYS)
    Program, // the program could not be run (missing, not executable, too many
             // arguments: what a forked child reports by exiting with 127)
};

class Child {
  public:
    Child() = default;
    Child(Child &&other) noexcept;
    Child &operator=(Child &&other) noexcept;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child();

    // Starts the child (a child still running from an earlier start is
    // killed and reaped first). False when the pipe or the spawn failed;
    // error then holds "<call>: <strerror>" (for example "posix_spawn: No
    // such file or directory" for a missing program), and errno is set.
    bool start(const SpawnOptions &options, std::string &error);

    // Why the last start() failed; None after a successful one.
    StartFailure start_failure() const noexcept { return failure_; }

    pid_t pid() const noexcept { return pid_; }
    bool running() const noexcept { return pid_ > 0; }
    // The read end of the output pipe (-1 once closed).
    int output_fd() const noexcept { return out_.get(); }
    // The write end of the input pipe while input is still waiting to be
    // written (-1 otherwise).
    int input_fd() const noexcept { return input_pending() ? in_.get() : -1; }
    void close_output() noexcept { out_.reset(); }

    // Feeds more of stdin_data without blocking; closes the pipe when all is
    // written or the child stopped reading (never raising SIGPIPE).
    void feed_input() noexcept;
    // With ChildStdin::Stream: queues data and writes what the pipe takes
    // now (feed_input writes the rest). False once the input is closed.
    bool send_input(std::string_view data);
    // Bytes queued by send_input that the pipe has not taken yet.
    std::size_t input_pending() const noexcept { return pending_input_.size() - input_off_; }
    // Closes the input pipe: the child reads end of file.
    void close_input() noexcept { in_.reset(); }
    // Sends SIGKILL to the child, or to its whole process group when it has
    // its own (the child is still reaped by wait or the destructor).
    void kill() noexcept;
    // Sends SIGTERM: asks the child to end.
    void terminate() noexcept;
    // Whether the child has ended, without reaping it: until it is reaped
    // its pid, and the group it leads, cannot go to another process.
    bool has_exited() const noexcept;
    // Sends SIGKILL to the child and to every other process that still holds
    // its output pipe open: what it started and left writing there (a
    // script's background job, a delegate's curl), which would otherwise
    // outlive it and keep the pipe from ever ending. Looks through /proc, so
    // it is meant for the paths that give up on a child.
    void kill_with_holders();
    // Reaps the child, returning its wait status (-1 if there was none).
    int wait() noexcept;
    // Reaps without blocking: true and status set when it has ended.
    bool try_wait(int &status) noexcept;

  private:
    // 0 or an errno value, with failure_ set to the stage that failed.
    int spawn(const SpawnOptions &options, std::string &error);
    // Takes over a started child's pid and pipe ends.
    void started(pid_t pid, const SpawnOptions &options, Fd &out_read, Fd &in_write);

    pid_t pid_ = -1;
    bool own_group_ = false;
    StartFailure failure_ = StartFailure::None;
    Fd out_;
    Fd in_;
    std::string pending_input_;
    std::size_t input_off_ = 0;
    bool keep_input_ = false;
};

// Why drain() stopped reading.
enum class DrainEnd {
    Eof,       // the child closed its output
    Silent,    // nothing arrived within silence_ms
    Held,      // the child ended, but what it left running held its output past exit_grace_ms
    Capped,    // on_piece returned false (the caller's cap or stop)
    Cancelled, // cancelled() returned true
    WallClock, // wall_ms ran out
    Failed,    // poll or read failed
};

struct DrainLimits {
    int silence_ms = -1;               // -1: wait for output forever
    std::size_t chunk = 4096;          // most bytes read at once
    std::function<bool()> cancelled;   // checked at least every cancel_poll_ms
    int cancel_poll_ms = 50;
    std::int64_t wall_ms = -1;         // -1: no limit on the whole drain
    // -1: reading ends with the output. Otherwise the child's own end is
    // watched as well: reading ends once the child has ended and its output
    // with it, and exit_grace_ms after the child ended when something it left
    // running still holds the output open.
    int exit_grace_ms = -1;
};

// Reads the child's output with poll until end of file (see exit_grace_ms) or a limit, handing
// each piece to on_piece (return false to stop reading). Also feeds a piped
// standard input as the child reads it. Never kills or reaps: the caller
// decides what each ending means.
DrainEnd drain(Child &child, const DrainLimits &limits,
               const std::function<bool(std::string_view)> &on_piece);

// Why drain_all() stopped.
enum class DrainAllEnd {
    Done,      // every child has ended and was reaped
    WallClock, // wall_ms ran out; the children still running are left to the caller
    Failed,    // poll failed
};

struct DrainAllLimits {
    std::int64_t wall_ms = -1; // -1: no limit on the whole run
    int poll_ms = 1000;        // the longest single wait while all are silent
    std::size_t chunk = 4096;
};

// Reads the output of several children at once with one poll, so that none
// blocks on a full pipe, and reaps each as it ends: on_piece(i, piece) gets
// child i's output, on_exit(i, status) its wait status. Children that are
// not running at the start are skipped.
DrainAllEnd drain_all(std::vector<Child *> &children, const DrainAllLimits &limits,
                      const std::function<void(std::size_t, std::string_view)> &on_piece,
                      const std::function<void(std::size_t, int)> &on_exit);

// The text of a wait status: exit code for a normal end, -1 otherwise.
int exit_code_of(int status) noexcept;

} // namespace tw
