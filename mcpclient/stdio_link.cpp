// A stdio MCP server: a child reading one JSON-RPC message per line on its
// standard input and writing them on its standard output. Its standard
// error goes to a file, never to the terminal the agent draws on.
#include <chrono>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "mcpclient/link.hpp"
#include "platform/child.hpp"

namespace tw::mcpc {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class StdioLink final : public Link {
  public:
    StdioLink(const ServerSetup &setup, std::string stderr_path, int grace_ms)
        : setup_(setup), stderr_path_(std::move(stderr_path)), grace_ms_(grace_ms) {}
    ~StdioLink() override { close(); }

    bool open(std::string &error) override {
        SpawnOptions o;
        o.argv.push_back(setup_.command);
        o.argv.insert(o.argv.end(), setup_.args.begin(), setup_.args.end());
        o.extra_env = setup_.env;
        o.cwd = setup_.cwd;
        o.stdin_mode = ChildStdin::Stream;
        o.stderr_mode = stderr_path_.empty() ? ChildStderr::Null : ChildStderr::File;
        o.stderr_file = stderr_path_;
        pending_.clear();
        exit_note_.clear();
        if (!child_.start(o, error)) return false;
        return true;
    }

    Wait request(const std::string &message, std::int64_t id, const Deadline &deadline, JsonTree &reply,
                 std::string &error) override {
        if (!notify(message)) {
            error = gone();
            return Wait::Closed;
        }
        auto start = Clock::now();
        for (;;) {
            if (take_lines(id, reply)) return Wait::Reply;
            if (deadline.cancelled && deadline.cancelled()) return Wait::Cancelled;
            int wait_ms = 50;
            if (deadline.ms >= 0) {
                std::int64_t left = deadline.ms - ms_since(start);
                if (left <= 0) return Wait::Timeout;
                if (left < wait_ms) wait_ms = static_cast<int>(left);
            }
            if (!read_some(wait_ms)) {
                error = gone();
                return Wait::Closed;
            }
        }
    }

    void poll() override {
        JsonTree none;
        if (read_some(0)) take_lines(-1, none);
    }

    bool notify(const std::string &message) override {
        return child_.running() && child_.send_input(message + "\n");
    }

    bool alive() override {
        int status = 0;
        if (child_.running() && child_.try_wait(status)) note_exit(status);
        return child_.running() && child_.output_fd() >= 0;
    }

    void close() override {
        if (!child_.running()) return;
        // Ask politely first: end of input is how a stdio server learns it
        // is done, SIGTERM the next word, SIGKILL (with anything it left
        // holding its output) the last.
        child_.close_input();
        if (wait_for_exit(grace_ms_ / 2)) return;
        child_.terminate();
        if (wait_for_exit(grace_ms_ - grace_ms_ / 2)) return;
        child_.kill_with_holders();
        note_exit(child_.wait());
    }

  private:
    // Hands on every whole line read so far; true when one was the reply
    // to request id (the lines after it wait for the next look).
    bool take_lines(std::int64_t id, JsonTree &reply) {
        for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            JsonTree m(mcp_parse(line.c_str()));
            if (!m) continue; // a server's stray log line on standard output
            if (id >= 0 && message_id(m.get()) == id && !mcp_arg(m.get(), "method")) {
                reply = std::move(m);
                return true;
            }
            if (on_other) on_other(m.get());
        }
        return false;
    }

    // Reads what the child wrote within wait_ms, feeding its input as the
    // pipe takes it. False when its output ended.
    bool read_some(int wait_ms) {
        if (child_.output_fd() < 0) return false;
        pollfd fds[2] = {{child_.output_fd(), POLLIN, 0}, {child_.input_fd(), POLLOUT, 0}};
        nfds_t n = child_.input_fd() >= 0 ? 2 : 1;
        int r = ::poll(fds, n, wait_ms);
        if (r < 0) return errno == EINTR;
        if (n == 2 && fds[1].revents) child_.feed_input();
        if (!fds[0].revents) return true;
        char chunk[8192];
        ssize_t got = ::read(child_.output_fd(), chunk, sizeof chunk);
        if (got < 0) return errno == EINTR || errno == EAGAIN;
        if (got == 0) {
            child_.close_output();
            // The output ends as the child does: reap it to say how.
            if (wait_for_exit(grace_ms_)) return false;
            child_.kill_with_holders();
            note_exit(child_.wait());
            return false;
        }
        pending_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    bool wait_for_exit(int ms) {
        auto start = Clock::now();
        for (;;) {
            int status = 0;
            if (child_.try_wait(status)) {
                note_exit(status);
                return true;
            }
            if (ms_since(start) >= ms) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void note_exit(int status) {
        if (status < 0) exit_note_ = "ended";
        else if (WIFSIGNALED(status)) exit_note_ = "was killed by signal " + std::to_string(WTERMSIG(status));
        else exit_note_ = "exited with status " + std::to_string(exit_code_of(status));
    }

    std::string gone() const { return exit_note_.empty() ? "closed its output" : exit_note_; }

    ServerSetup setup_;
    std::string stderr_path_;
    int grace_ms_;
    Child child_;
    std::string pending_;
    std::string exit_note_;
};

} // namespace

std::int64_t message_id(const mcp_json *message) {
    const mcp_json *id = mcp_arg(message, "id");
    return id && id->kind == MCP_NUMBER ? static_cast<std::int64_t>(id->number) : -1;
}

std::unique_ptr<Link> stdio_link(const ServerSetup &setup, std::string stderr_path, int grace_ms) {
    return std::make_unique<StdioLink>(setup, std::move(stderr_path), grace_ms);
}

} // namespace tw::mcpc
