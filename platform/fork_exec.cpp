// fork, then in the child only async-signal-safe calls up to the exec.
#include "platform/fork_exec.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fd.hpp"

namespace tw {
namespace {

// Where the child stopped, and the call the start's error then names.
enum Stage { SetUp, BeforeExec, Exec };
const char *const stage_calls[] = {"child set-up", "before exec", "exec"};

// What the child reports through the pipe when it cannot go on.
struct ChildFailure {
    int stage; // a Stage
    int err;
};

// fd as target, inheritable across the exec even when it already is target.
bool place(int fd, int target) {
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

bool open_as(const char *path, int flags, mode_t mode, int target) {
    int fd = ::open(path, flags, mode);
    if (fd < 0) return false;
    bool ok = place(fd, target);
    if (fd != target) ::close(fd);
    return ok;
}

[[noreturn]] void child_fails(int report, int stage) {
    ChildFailure f{stage, errno};
    (void)!::write(report, &f, sizeof f);
    ::_exit(127);
}

[[noreturn]] void in_child(const SpawnOptions &o, int in_fd, int out_fd, char *const argv[], char *const envp[],
                           bool search, int report) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    if (o.own_process_group && ::setpgid(0, 0) != 0) child_fails(report, SetUp);
    bool ok = true;
    switch (o.stdin_mode) {
    case ChildStdin::Null: ok = open_as("/dev/null", O_RDONLY, 0, 0); break;
    case ChildStdin::Pipe:
    case ChildStdin::Stream: ok = place(in_fd, 0); break;
    case ChildStdin::Inherit: break;
    }
    ok = ok && place(out_fd, 1);
    switch (o.stderr_mode) {
    case ChildStderr::Merge: ok = ok && place(out_fd, 2); break;
    case ChildStderr::Null: ok = ok && open_as("/dev/null", O_WRONLY, 0, 2); break;
    case ChildStderr::File: ok = ok && open_as(o.stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600, 2); break;
    case ChildStderr::Inherit: break;
    }
    if (!ok || (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0)) child_fails(report, SetUp);
    if (int err = o.before_exec(o.before_exec_context)) {
        errno = err;
        child_fails(report, BeforeExec);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // glibc's execvpe searches PATH without allocating (its own posix_spawnp
    // relies on that).
    if (search)
        ::execvpe(argv[0], argv, envp);
    else
        ::execve(argv[0], argv, envp);
    child_fails(report, Exec);
}

} // namespace

int fork_exec(const SpawnOptions &o, int in_fd, int out_fd, char *const argv[], char *const envp[], bool search,
              pid_t &pid, std::string &error, StartFailure &failure) {
    int report_fds[2];
    if (::pipe2(report_fds, O_CLOEXEC) != 0) {
        int err = errno;
        error = std::string("pipe: ") + std::strerror(err);
        failure = StartFailure::Pipe;
        return err;
    }
    Fd report_read(report_fds[0]), report_write(report_fds[1]);
    // No handler of the parent may run in the child before it has put the
    // defaults back.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t child = ::fork();
    if (child == 0) in_child(o, in_fd, out_fd, argv, envp, search, report_write.get());
    int fork_err = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (child < 0) {
        error = std::string("fork: ") + std::strerror(fork_err);
        failure = StartFailure::Process;
        return fork_err;
    }
    report_write.reset();
    ChildFailure f{};
    ssize_t n;
    while ((n = ::read(report_read.get(), &f, sizeof f)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof f)) {
        pid = child;
        return 0;
    }
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    error = std::string(stage_calls[f.stage]) + ": " + std::strerror(f.err);
    failure = StartFailure::Program;
    return f.err;
}

} // namespace tw
