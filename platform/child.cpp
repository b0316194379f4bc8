// Child processes: posix_spawn with a private environment, a poll-driven
// output drain, and reaping on every path.
#include "platform/child.hpp"
#include "platform/fork_exec.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char **environ;

namespace tw {
namespace {

// While a child's end is watched, drain() looks this often.
constexpr int exit_poll_ms = 10;

std::string call_error(const char *call, int err) {
    std::string s(call);
    s += ": ";
    s += std::strerror(err);
    return s;
}

// The caller's environment with the child's changes applied.
std::vector<std::string> child_environment(const SpawnOptions &o) {
    // Names are compared up to the '=', so an inherited HOME=/a is dropped when extra_env has
    // HOME=/b, and the child sees one HOME. A name in both lists keeps its extra_env value,
    // because those entries are appended after the filtering.
    auto overridden = [&](std::string_view entry) {
        std::string_view name = entry.substr(0, entry.find('='));
        for (const auto &e : o.extra_env)
            if (std::string_view(e).substr(0, e.find('=')) == name) return true;
        for (const auto &u : o.unset_env)
            if (u == name) return true;
        return false;
    };
    std::vector<std::string> env;
    for (char **e = environ; e && *e; ++e)
        if (!overridden(*e)) env.emplace_back(*e);
    env.insert(env.end(), o.extra_env.begin(), o.extra_env.end());
    return env;
}

// The pointers refer to the strings' own storage, so texts must stay alive and unchanged until the
// child is started. The closing null is how exec finds the end of the list.
std::vector<char *> pointers(std::vector<std::string> &texts) {
    std::vector<char *> p;
    p.reserve(texts.size() + 1);
    for (auto &t : texts) p.push_back(t.data());
    p.push_back(nullptr);
    return p;
}

// posix_spawn's file actions as an owned resource.
struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// Close-on-exec keeps these descriptors out of other programs this process starts; a stray copy of
// a write end would hold back end of file. The copies that dup2 makes on 0, 1 and 2 do not carry
// the flag.
bool make_pipe(Fd &read_end, Fd &write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

} // namespace

// The source's pid becomes -1, so its destructor does not kill and reap the child that now belongs
// here.
Child::Child(Child &&other) noexcept
    : pid_(std::exchange(other.pid_, -1)), own_group_(other.own_group_), out_(std::move(other.out_)),
      in_(std::move(other.in_)), pending_input_(std::move(other.pending_input_)), input_off_(other.input_off_),
      keep_input_(other.keep_input_) {}

Child &Child::operator=(Child &&other) noexcept {
    if (this != &other) {
        // The child held so far is killed and reaped before its pid is overwritten; afterwards
        // nothing could collect it and it would stay a zombie.
        if (running()) {
            kill();
            wait();
        }
        pid_ = std::exchange(other.pid_, -1);
        own_group_ = other.own_group_;
        out_ = std::move(other.out_);
        in_ = std::move(other.in_);
        pending_input_ = std::move(other.pending_input_);
        input_off_ = other.input_off_;
        keep_input_ = other.keep_input_;
    }
    return *this;
}

Child::~Child() {
    if (running()) {
        kill();
        wait();
    }
}

bool Child::start(const SpawnOptions &o, std::string &error) {
    // errno is set last, once every local resource is released, so callers
    // can map it to their own messages.
    failure_ = StartFailure::None;
    int err = spawn(o, error);
    if (err != 0) errno = err;
    return err == 0;
}

int Child::spawn(const SpawnOptions &o, std::string &error) {
    if (running()) {
        kill();
        wait();
    }
    if (o.argv.empty()) {
        error = call_error("posix_spawn", EINVAL);
        failure_ = StartFailure::Program;
        return EINVAL;
    }
    Fd out_read, out_write, in_read, in_write;
    bool piped_input = o.stdin_mode == ChildStdin::Pipe || o.stdin_mode == ChildStdin::Stream;
    if (!make_pipe(out_read, out_write) || (piped_input && !make_pipe(in_read, in_write))) {
        int err = errno;
        error = call_error("pipe", err);
        failure_ = StartFailure::Pipe;
        return err;
    }

    // exec takes non-const char pointers, so the arguments are copied instead of pointing into the
    // const options.
    std::vector<std::string> args = o.argv;
    std::vector<std::string> env = child_environment(o);
    auto argp = pointers(args);
    auto envp = pointers(env);
    bool search = o.search_path && o.argv[0].find('/') == std::string::npos;
    pid_t pid = -1;
    // A hook has to run in the child between fork and exec, which posix_spawn has no place for, so
    // this case takes the separate fork path.
    if (o.before_exec) {
        int err = fork_exec(o, in_read.get(), out_write.get(), argp.data(), envp.data(), search, pid, error, failure_);
        if (err != 0) return err;
        started(pid, o, out_read, in_write);
        return 0;
    }

    // File actions run in the child in the order they are added. The directory change comes last,
    // so a relative stderr_file is opened from the caller's directory, while a relative program
    // path containing a slash is resolved from cwd.
    FileActions fa;
    posix_spawn_file_actions_t *a = &fa.actions;
    switch (o.stdin_mode) {
    case ChildStdin::Null: posix_spawn_file_actions_addopen(a, 0, "/dev/null", O_RDONLY, 0); break;
    case ChildStdin::Pipe:
    case ChildStdin::Stream: posix_spawn_file_actions_adddup2(a, in_read.get(), 0); break;
    case ChildStdin::Inherit: break;
    }
    posix_spawn_file_actions_adddup2(a, out_write.get(), 1);
    switch (o.stderr_mode) {
    case ChildStderr::Merge: posix_spawn_file_actions_adddup2(a, out_write.get(), 2); break;
    case ChildStderr::Null: posix_spawn_file_actions_addopen(a, 2, "/dev/null", O_WRONLY, 0); break;
    case ChildStderr::File:
        posix_spawn_file_actions_addopen(a, 2, o.stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        break;
    case ChildStderr::Inherit: break;
    }
    if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(a, o.cwd.c_str());

    // The child starts with default signal dispositions and an empty mask,
    // whatever the caller (a gateway with its own handlers) has set.
    SpawnAttr attr;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr.attr, &none);
    posix_spawnattr_setsigdefault(&attr.attr, &all);
    int flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (o.own_process_group) {
        // Group 0 makes the child the leader of a new group whose id is its own pid; kill() relies
        // on that when it signals -pid_.
        posix_spawnattr_setpgroup(&attr.attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr.attr, static_cast<short>(flags));

    // These functions return the error number instead of setting errno, so rc is what gets
    // reported.
    int rc = search ? posix_spawnp(&pid, argp[0], a, &attr.attr, argp.data(), envp.data())
                    : posix_spawn(&pid, argp[0], a, &attr.attr, argp.data(), envp.data());
    if (rc != 0) {
        // What fork reports stops any child; anything else is this program's.
        error = call_error("posix_spawn", rc);
        failure_ = rc == EAGAIN || rc == ENOMEM || rc == ENOSYS ? StartFailure::Process : StartFailure::Program;
        return rc;
    }
    started(pid, o, out_read, in_write);
    return 0;
}

// Takes over this process's pipe ends. The child's ends stay with spawn() and close when it
// returns; if this process kept the output's write end, reading would not reach end of file.
void Child::started(pid_t pid, const SpawnOptions &o, Fd &out_read, Fd &in_write) {
    pid_ = pid;
    own_group_ = o.own_process_group;
    out_ = std::move(out_read);
    pending_input_.clear();
    input_off_ = 0;
    keep_input_ = o.stdin_mode == ChildStdin::Stream;
    if (in_write) {
        // Without O_NONBLOCK, a large input could block this process on a full pipe while the
        // child is itself blocked writing output that nobody reads.
        in_ = std::move(in_write);
        ::fcntl(in_.get(), F_SETFL, ::fcntl(in_.get(), F_GETFL) | O_NONBLOCK);
        pending_input_ = o.stdin_data;
        // With ChildStdin::Pipe and no data, this first call closes the pipe at once and the child
        // reads end of file.
        feed_input();
    }
}

// Writes what the pipe accepts now and keeps the rest for drain() or the next send_input(). If
// 65536 of 100000 bytes fit, input_off_ becomes 65536 and the next call continues there.
void Child::feed_input() noexcept {
    // A child that stopped reading must not take this process down with
    // SIGPIPE: the signal is blocked for this thread while writing and a
    // SIGPIPE raised by the write is taken back before unblocking.
    sigset_t pipe_only, old_mask, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
    sigpending(&pending);
    // A SIGPIPE that was pending before the write is not ours to take back, so it is noted here
    // and left alone below.
    bool was_pending = sigismember(&pending, SIGPIPE);
    bool broken = false, lost = false;
    while (in_ && input_off_ < pending_input_.size()) {
        ssize_t w = ::write(in_.get(), pending_input_.data() + input_off_, pending_input_.size() - input_off_);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (w <= 0) { // the child closed its input: stop feeding
            broken = w < 0 && errno == EPIPE;
            lost = true;
            input_off_ = pending_input_.size();
            break;
        }
        input_off_ += static_cast<std::size_t>(w);
    }
    if (broken && !was_pending) {
        // The zero timeout takes the pending signal without waiting for one.
        timespec now{};
        while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (input_off_ >= pending_input_.size()) {
        pending_input_.clear();
        input_off_ = 0;
        // Closing the pipe is how the child learns its input has ended. A streamed input stays
        // open for further send_input() calls unless the write failed for good.
        if (!keep_input_ || lost) in_.reset();
    }
}

// True means the data was accepted for sending, not that the child received it; false means the
// input is already closed.
bool Child::send_input(std::string_view data) {
    if (!in_) return false;
    pending_input_.append(data);
    feed_input();
    return true;
}

// Signals the child alone, even when it leads its own group, whereas kill() reaches the whole
// group.
void Child::terminate() noexcept {
    if (running()) ::kill(pid_, SIGTERM);
}

void Child::kill() noexcept {
    if (running()) ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
}

// WNOWAIT leaves the exited child unreaped, so its pid stays reserved and wait() can still collect
// the status. With WNOHANG, waitid also returns 0 when nothing has exited; si_pid staying 0 tells
// the two apart.
bool Child::has_exited() const noexcept {
    if (!running()) return true;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

int Child::wait() noexcept {
    if (!running()) return -1;
    // A child that reads until end of file would not exit while its input is open. Output is not
    // read here, so draining comes first for a child that could block on a full pipe.
    in_.reset();
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    // Once reaped, the pid may be reused by the system, so it is forgotten to keep a later kill()
    // from hitting an unrelated process.
    pid_ = -1;
    return r < 0 ? -1 : status;
}

// True means the child is gone, with status -1 if it could not be collected. False covers a child
// still running, an interrupted call and no child at all.
bool Child::try_wait(int &status) noexcept {
    if (!running()) return false;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) {
        if (r < 0) status = -1;
        pid_ = -1;
        in_.reset();
        return true;
    }
    return false;
}

// Takes the raw status from wait() or try_wait(): an exit(3) arrives as 768 and gives 3. A child
// ended by a signal gives -1, as does a failed wait.
int exit_code_of(int status) noexcept { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Each round checks the limits, sleeps in poll no longer than the nearest one, then feeds input
// and reads one piece. The child is neither killed nor reaped here, whatever the result; that is
// left to the caller.
DrainEnd drain(Child &child, const DrainLimits &limits, const std::function<bool(std::string_view)> &on_piece) {
    using clock = std::chrono::steady_clock;
    std::string piece(limits.chunk ? limits.chunk : 4096, '\0');
    const auto start = clock::now();
    auto last_output = start;
    auto since = [](clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t).count();
    };
    // The shorter of the wait so far and what a limit leaves (-1: none yet).
    auto at_most = [](int wait_ms, std::int64_t left) {
        return wait_ms < 0 || left < wait_ms ? static_cast<int>(left) : wait_ms;
    };
    const bool watch_exit = limits.exit_grace_ms >= 0;
    std::optional<clock::time_point> exited_at;
    for (;;) {
        if (limits.cancelled && limits.cancelled()) return DrainEnd::Cancelled;
        if (watch_exit && !exited_at && child.has_exited()) exited_at = clock::now();
        // When the exit is watched, end of file alone is not enough, since a child can close its
        // output and keep running.
        if (child.output_fd() < 0 && (!watch_exit || exited_at)) return DrainEnd::Eof;

        int wait_ms = -1;
        if (limits.silence_ms >= 0) {
            auto quiet = since(last_output);
            if (quiet >= limits.silence_ms) return DrainEnd::Silent;
            // With 500 ms already chosen and 200 ms left here, the wait becomes 200. A poll that
            // times out reports no events, so the loop returns to the top and the expired limit
            // ends it.
            wait_ms = at_most(wait_ms, limits.silence_ms - quiet);
        }
        if (limits.wall_ms >= 0) {
            auto elapsed = since(start);
            if (elapsed >= limits.wall_ms) return DrainEnd::WallClock;
            wait_ms = at_most(wait_ms, limits.wall_ms - elapsed);
        }
        // Raising the cancel request does not wake poll, so the wait is capped to look at it
        // regularly.
        if (limits.cancelled) wait_ms = at_most(wait_ms, limits.cancel_poll_ms);
        // A descendant that inherited the output can keep the pipe open after the child has
        // exited. The grace period runs from when the exit was noticed, and further output does
        // not extend it.
        if (exited_at) {
            auto held = since(*exited_at);
            if (held >= limits.exit_grace_ms) return DrainEnd::Held;
            wait_ms = at_most(wait_ms, limits.exit_grace_ms - held);
        } else if (watch_exit) {
            wait_ms = at_most(wait_ms, exit_poll_ms);
        }

        // poll skips a negative descriptor, so after the output is closed this still serves as the
        // sleep between exit checks.
        pollfd fds[2] = {{child.output_fd(), POLLIN, 0}, {child.input_fd(), POLLOUT, 0}};
        nfds_t nfds = child.input_fd() >= 0 ? 2 : 1;
        int r = ::poll(fds, nfds, wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            return DrainEnd::Failed;
        }
        // Any event counts, not just POLLOUT: a closed reader shows up as POLLERR, and
        // feed_input() then fails its write and closes the pipe.
        if (nfds == 2 && fds[1].revents) child.feed_input();
        if (fds[0].revents == 0) continue;

        ssize_t n = ::read(child.output_fd(), piece.data(), piece.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return DrainEnd::Failed;
        }
        if (n == 0) {
            // The top of the loop decides whether end of file finishes the drain or the exit is
            // still awaited.
            child.close_output();
            continue;
        }
        last_output = clock::now();
        // The view points into the reused buffer, so on_piece must copy what it wants to keep.
        // Returning false stops the drain.
        if (!on_piece(std::string_view(piece.data(), static_cast<std::size_t>(n)))) return DrainEnd::Capped;
    }
}

} // namespace tw
