// MCP tools/call round trips of an echo tool, tarnwick against the official
// TypeScript SDK on the same transport: over TCP tarnwick's server (`tarnwick
// --mcp`) against the SDK's server on a socket (bench/node/echo-server-tcp.js),
// each client on its own connection; over standard input and output
// `tarnwick --mcp-stdio` against the SDK's stdio server
// (bench/node/echo-server.js), one server process per client. 1, 16 and 64
// clients at once, each making one call at a time or writing 1000 calls
// before it reads a reply; over TCP the time until each of 64 clients
// connecting at once has its first reply; the peak resident size of the
// servers.
//
//   bench_mcp --tarnwick=PROGRAM [--sdk=BENCH_NODE_DIR] [benchmark flags]
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.hpp"

extern char **environ;

namespace {

constexpr int pipelined_calls = 1000;
// Round trips each client makes per iteration when calling one at a time.
constexpr int rounds = 10;
constexpr int most_clients = 64;
// Client connections a thread of this program drives: enough threads that
// the clients keep up with any of the servers.
constexpr int clients_per_thread = 8;
const char *const echo_text = "hello from the benchmark";
std::string tarnwick_program;
std::string sdk_dir;

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "bench_mcp: %s\n", what.c_str());
    std::exit(1);
}

std::string request(int id, const char *method, const std::string &params) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" +
           params + "}\n";
}

std::string echo_request(int id) {
    return request(id, "tools/call", std::string("{\"name\":\"echo\",\"arguments\":{\"text\":\"") + echo_text + "\"}}");
}

std::string echo_requests(int count) {
    std::string text;
    for (int id = 1; id <= count; ++id) text += echo_request(id);
    return text;
}

const std::string initialize = request(0, "initialize",
                                       "{\"protocolVersion\":\"2024-11-05\",\"capabilities\":{},"
                                       "\"clientInfo\":{\"name\":\"bench\",\"version\":\"1\"}}");

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A server process, killed and reaped when it goes.
class Process {
  public:
    // stdin_fd and stdout_fd become the child's (-1: /dev/null).
    Process(const std::vector<std::string> &argv, int stdin_fd, int stdout_fd) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        auto bind = [&](int fd, int target) {
            if (fd >= 0) posix_spawn_file_actions_adddup2(&actions, fd, target);
            else posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDWR, 0);
        };
        bind(stdin_fd, STDIN_FILENO);
        bind(stdout_fd, STDOUT_FILENO);
        bind(-1, STDERR_FILENO);
        std::vector<char *> args;
        for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) die("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process() {
        ::kill(pid_, SIGKILL);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }

    // The most memory the process has held resident so far, in bytes.
    double peak_rss() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) * 1024;
        die("no VmHWM for the server");
    }

  private:
    pid_t pid_ = -1;
};

// One client's end: requests go out on out_fd, replies (one per line) come
// back on in_fd. For a socket both are the same descriptor.
class Link {
  public:
    Link(tw::Fd out, tw::Fd in) : out_(std::move(out)), in_(std::move(in)) {
        set_nonblocking(out_fd());
        set_nonblocking(in_fd());
    }
    explicit Link(tw::Fd socket) : Link(std::move(socket), tw::Fd()) {}

    int out_fd() const { return out_.get(); }
    int in_fd() const { return in_ ? in_.get() : out_.get(); }
    // Reads what arrived; the number of replies in it.
    int read_replies() {
        ssize_t n = ::read(in_fd(), chunk_, sizeof chunk_);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
        if (n <= 0) die("the server closed the connection");
        tail_.append(chunk_, static_cast<std::size_t>(n));
        if (tail_.size() > 8192) tail_.erase(0, tail_.size() - 4096);
        return static_cast<int>(std::count(chunk_, chunk_ + n, '\n'));
    }
    // What arrived last, for checking an answer.
    std::string take_tail() { return std::exchange(tail_, std::string()); }

  private:
    tw::Fd out_, in_;
    char chunk_[65536];
    std::string tail_;
};

// One client's part of a run: `rounds` times, write all of `requests` and
// wait for its `replies`.
struct Task {
    Link *link;
    const std::string *requests;
    int replies;
    int rounds;
    std::size_t written = 0;
    int received = 0;

    bool done() const { return rounds == 0; }
    void write_some() {
        while (written < requests->size()) {
            ssize_t n = ::write(link->out_fd(), requests->data() + written, requests->size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            else if (n < 0 && errno == EINTR) continue;
            else if (n < 0 && errno == EAGAIN) return;
            else die("write failed: " + std::string(std::strerror(errno)));
        }
    }
    void read_some() {
        received += link->read_replies();
        if (received < replies || written < requests->size()) return;
        written = 0;
        received = 0;
        if (--rounds > 0) write_some();
    }
};

// Runs the tasks on this thread, each reading and writing as its
// descriptors allow.
void drive(Task *tasks, std::size_t count) {
    std::vector<pollfd> fds;
    std::vector<Task *> owners;
    for (std::size_t i = 0; i < count; ++i) tasks[i].write_some();
    for (;;) {
        fds.clear();
        owners.clear();
        for (std::size_t i = 0; i < count; ++i) {
            Task &task = tasks[i];
            if (task.done()) continue;
            const bool more = task.written < task.requests->size();
            if (task.link->in_fd() == task.link->out_fd()) {
                fds.push_back({task.link->in_fd(), static_cast<short>(POLLIN | (more ? POLLOUT : 0)), 0});
                owners.push_back(&task);
            } else {
                fds.push_back({task.link->in_fd(), POLLIN, 0});
                owners.push_back(&task);
                if (more) {
                    fds.push_back({task.link->out_fd(), POLLOUT, 0});
                    owners.push_back(&task);
                }
            }
        }
        if (fds.empty()) return;
        if (::poll(fds.data(), fds.size(), 20000) <= 0) die("no reply within 20 s");
        for (std::size_t i = 0; i < fds.size(); ++i) {
            Task &task = *owners[i];
            if (fds[i].revents & POLLOUT) task.write_some();
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) task.read_some();
        }
    }
}

// Runs every task to its end, the clients split over a few threads.
void drive_all(std::vector<Task> &tasks) {
    if (tasks.size() <= clients_per_thread) return drive(tasks.data(), tasks.size());
    std::vector<std::thread> threads;
    for (std::size_t first = 0; first < tasks.size(); first += clients_per_thread)
        threads.emplace_back(drive, tasks.data() + first, std::min<std::size_t>(clients_per_thread, tasks.size() - first));
    for (std::thread &thread : threads) thread.join();
}

// The handshake every MCP client makes, then one call checked for its
// answer.
void start_session(Link &link) {
    const std::string initialized = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n";
    const std::string call = initialized + echo_request(1);
    std::vector<Task> steps{{&link, &initialize, 1, 1}, {&link, &call, 1, 1}};
    for (Task &step : steps) drive(&step, 1);
    std::string reply = link.take_tail();
    if (reply.find(echo_text) == std::string::npos) die("unexpected echo reply: " + reply);
}

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

tw::Fd connect_to(int port) {
    sockaddr_in addr = loopback(port);
    tw::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return tw::Fd();
    int one = 1;
    ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return sock;
}

// The two ends of a pipe, both closed on exec.
std::pair<tw::Fd, tw::Fd> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) die("pipe failed");
    return {tw::Fd(ends[0]), tw::Fd(ends[1])};
}

// One side of the comparison on one transport: its servers and as many
// client links to them as a benchmark asks for, kept for the whole run.
class Side {
  public:
    virtual ~Side() = default;
    // The first n links, each with its session started.
    std::vector<Link *> links(int n) {
        while (static_cast<int>(links_.size()) < n) {
            links_.push_back(open_link());
            start_session(*links_.back());
        }
        std::vector<Link *> first;
        for (int i = 0; i < n; ++i) first.push_back(links_[i].get());
        return first;
    }
    // Links to servers that had none before: a fresh connection, or a fresh
    // server process for stdio.
    virtual std::unique_ptr<Link> open_link() = 0;
    virtual double peak_rss() const = 0;

  private:
    std::vector<std::unique_ptr<Link>> links_;
};

// One server process listening on TCP, one connection per client.
class TcpSide : public Side {
  public:
    std::unique_ptr<Link> open_link() override {
        tw::Fd sock = connect_to(port_);
        if (!sock) die("cannot connect to the server: " + std::string(std::strerror(errno)));
        return std::make_unique<Link>(std::move(sock));
    }
    double peak_rss() const override { return server_->peak_rss(); }

  protected:
    std::unique_ptr<Process> server_;
    int port_ = 0;
};

class TarnwickTcp : public TcpSide {
  public:
    TarnwickTcp() {
        port_ = free_port();
        server_ = std::make_unique<Process>(
            std::vector<std::string>{tarnwick_program, "--no-config", "--mcp", "127.0.0.1:" + std::to_string(port_)},
            -1, -1);
        for (int attempt = 0; attempt < 500; ++attempt) {
            if (connect_to(port_)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        die("tarnwick's server does not listen");
    }

  private:
    static int free_port() {
        tw::Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr = loopback(0);
        socklen_t len = sizeof addr;
        if (::bind(probe.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::getsockname(probe.get(), reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            die("no free port");
        return ntohs(addr.sin_port);
    }
};

// The SDK's TCP server names the port it listens on in its first line.
class SdkTcp : public TcpSide {
  public:
    SdkTcp() {
        auto [from, to] = make_pipe();
        server_ = std::make_unique<Process>(std::vector<std::string>{"node", sdk_dir + "/echo-server-tcp.js"}, -1,
                                            to.get());
        to.reset();
        std::string line;
        char c;
        while (::read(from.get(), &c, 1) == 1 && c != '\n') line += c;
        port_ = std::atoi(line.c_str());
        if (port_ <= 0) die("the SDK's TCP server named no port");
    }
};

// A server process per client on its standard input and output.
class StdioSide : public Side {
  public:
    explicit StdioSide(std::vector<std::string> argv) : argv_(std::move(argv)) {}
    std::unique_ptr<Link> open_link() override {
        auto [child_in, to] = make_pipe();
        auto [from, child_out] = make_pipe();
        servers_.push_back(std::make_unique<Process>(argv_, child_in.get(), child_out.get()));
        return std::make_unique<Link>(std::move(to), std::move(from));
    }
    // The largest of the server processes.
    double peak_rss() const override {
        double most = 0;
        for (const auto &server : servers_) most = std::max(most, server->peak_rss());
        return most;
    }

  private:
    std::vector<std::string> argv_;
    std::vector<std::unique_ptr<Process>> servers_;
};

enum class Kind { tarnwick_tcp, sdk_tcp, tarnwick_stdio, sdk_stdio };

std::vector<std::string> stdio_command(Kind kind) {
    if (kind == Kind::tarnwick_stdio) return {tarnwick_program, "--no-config", "--mcp-stdio"};
    return {"node", sdk_dir + "/echo-server.js"};
}

std::unique_ptr<Side> make_side(Kind kind) {
    switch (kind) {
    case Kind::tarnwick_tcp: return std::make_unique<TarnwickTcp>();
    case Kind::sdk_tcp: return std::make_unique<SdkTcp>();
    case Kind::tarnwick_stdio:
    case Kind::sdk_stdio: return std::make_unique<StdioSide>(stdio_command(kind));
    }
    return nullptr;
}

// Each side is started once, when a benchmark first needs it.
Side &side(Kind kind) {
    static std::unique_ptr<Side> sides[4];
    auto &made = sides[static_cast<int>(kind)];
    if (!made) made = make_side(kind);
    return *made;
}

// Every client making `rounds` round trips, one call at a time.
void one_at_a_time(benchmark::State &state, Kind kind, int clients) {
    const std::string one = echo_request(1);
    std::vector<Link *> links = side(kind).links(clients);
    for (auto _ : state) {
        std::vector<Task> tasks;
        for (Link *link : links) tasks.push_back({link, &one, 1, rounds});
        drive_all(tasks);
    }
    state.SetItemsProcessed(state.iterations() * clients * rounds);
}

// Every client writing 1000 calls before it reads the first reply.
void pipelined(benchmark::State &state, Kind kind, int clients) {
    const std::string batch = echo_requests(pipelined_calls);
    std::vector<Link *> links = side(kind).links(clients);
    for (auto _ : state) {
        std::vector<Task> tasks;
        for (Link *link : links) tasks.push_back({link, &batch, pipelined_calls, 1});
        drive_all(tasks);
    }
    state.SetItemsProcessed(state.iterations() * clients * pipelined_calls);
    // The most the servers held at any time of the run so far, which the
    // most clients making the most calls are meant to reach.
    if (clients == most_clients) state.counters["peak_rss"] = side(kind).peak_rss();
}

// The time until every one of 64 clients connecting at once to the running
// server has its reply to initialize.
void first_reply(benchmark::State &state, Kind kind) {
    Side &server = side(kind);
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        std::vector<std::unique_ptr<Link>> links;
        for (int i = 0; i < most_clients; ++i) links.push_back(server.open_link());
        std::vector<Task> tasks;
        for (auto &link : links) tasks.push_back({link.get(), &initialize, 1, 1});
        drive_all(tasks);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
}

void register_side(const std::string &name, Kind kind) {
    // An iteration is many calls already: a short minimum keeps the whole
    // run, with five repetitions of each, to a few tens of seconds.
    constexpr double min_time = 0.05;
    for (int clients : {1, 16, most_clients}) {
        const std::string suffix = "/clients:" + std::to_string(clients);
        benchmark::RegisterBenchmark(("BM_" + name + "_one" + suffix).c_str(), one_at_a_time, kind, clients)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(min_time)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_" + name + "_pipelined" + suffix).c_str(), pipelined, kind, clients)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(min_time)
            ->UseRealTime();
    }
    if (kind != Kind::tarnwick_tcp && kind != Kind::sdk_tcp) return;
    benchmark::RegisterBenchmark(("BM_" + name + "_first_reply").c_str(), first_reply, kind)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(10);
}

} // namespace

int main(int argc, char **argv) {
    std::signal(SIGPIPE, SIG_IGN);
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--tarnwick=", 0) == 0) tarnwick_program = arg.substr(11);
        else if (arg.rfind("--sdk=", 0) == 0) sdk_dir = arg.substr(6);
        else argv[kept++] = argv[i];
    }
    argc = kept;
    if (tarnwick_program.empty()) die("usage: bench_mcp --tarnwick=PROGRAM [--sdk=BENCH_NODE_DIR] [benchmark flags]");
    register_side("tarnwick_tcp", Kind::tarnwick_tcp);
    register_side("tarnwick_stdio", Kind::tarnwick_stdio);
    if (!sdk_dir.empty()) {
        register_side("sdk_tcp", Kind::sdk_tcp);
        register_side("sdk_stdio", Kind::sdk_stdio);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
