// MCP tools/call round trips of an echo tool on one connection: tarnwick's
// TCP server against the official TypeScript SDK's stdio server, one
// request at a time and 1000 requests written before any reply is read. One
// client drives both; only the transport under it differs.
//
//   bench_mcp --sdk-server=SCRIPT [benchmark flags]   run the benchmarks
//   bench_mcp serve PORT                               tarnwick's server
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

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/child.hpp"
#include "platform/fd.hpp"
#include "tarnwick.h"

extern char **environ;

namespace {

constexpr int batch = 1000;
const char *const echo_text = "hello from the benchmark";
std::string sdk_server_script;
std::string self_path;

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "bench_mcp: %s\n", what.c_str());
    std::exit(1);
}

std::string request(int id, const char *method, const char *params) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" +
           params + "}\n";
}

std::string echo_request(int id) {
    return request(id, "tools/call",
                   (std::string("{\"name\":\"echo\",\"arguments\":{\"text\":\"") + echo_text + "\"}}").c_str());
}

// One client connection: requests go out on out_fd, replies (one per line)
// come back on in_fd. For a socket both are the same descriptor.
class Peer {
  public:
    virtual ~Peer() = default;

    // Writes all of requests, reading replies only while the write would
    // block, then reads until `replies` lines have arrived.
    void exchange(const std::string &requests, int replies) {
        std::size_t off = 0;
        int lines = 0;
        for (;;) {
            while (off < requests.size()) {
                ssize_t n = ::write(out_fd(), requests.data() + off, requests.size() - off);
                if (n > 0) off += static_cast<std::size_t>(n);
                else if (n < 0 && errno == EINTR) continue;
                else if (n < 0 && errno == EAGAIN) break;
                else die("write failed: " + std::string(std::strerror(errno)));
            }
            if (off == requests.size() && lines >= replies) return;
            pollfd fds[2] = {{in_fd(), POLLIN, 0}, {out_fd(), POLLOUT, 0}};
            int nfds = off < requests.size() && out_fd() != in_fd() ? 2 : 1;
            if (off < requests.size() && out_fd() == in_fd()) fds[0].events |= POLLOUT;
            if (::poll(fds, static_cast<nfds_t>(nfds), 10000) <= 0) die("no reply within 10 s");
            if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(in_fd(), chunk_, sizeof chunk_);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) die("the server closed the connection");
            last_.append(chunk_, static_cast<std::size_t>(n));
            for (ssize_t i = 0; i < n; ++i) lines += chunk_[i] == '\n';
            if (last_.size() > 8192) last_.erase(0, last_.size() - 4096);
        }
    }

    // The handshake every MCP client makes, then one call checked for its
    // answer.
    void start_session() {
        exchange(request(0, "initialize",
                         "{\"protocolVersion\":\"2024-11-05\",\"capabilities\":{},"
                         "\"clientInfo\":{\"name\":\"bench\",\"version\":\"1\"}}"),
                 1);
        exchange("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n", 0);
        last_.clear();
        exchange(echo_request(1), 1);
        if (last_.find(echo_text) == std::string::npos) die("unexpected echo reply: " + last_);
    }

  protected:
    virtual int out_fd() const = 0;
    virtual int in_fd() const = 0;

  private:
    char chunk_[65536];
    std::string last_; // the tail of what arrived, for the check above
};

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// tarnwick's server in a child process of this program, and a TCP
// connection to it.
class TcpPeer : public Peer {
  public:
    TcpPeer() {
        int port = free_port();
        tw::SpawnOptions options;
        options.argv = {self_path, "serve", std::to_string(port)};
        options.stderr_mode = tw::ChildStderr::Null;
        std::string error;
        if (!server_.start(options, error)) die("cannot start the server: " + error);
        sockaddr_in addr = loopback(port);
        for (int attempt = 0; attempt < 500; ++attempt) {
            sock_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (::connect(sock_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) break;
            sock_.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!sock_) die("cannot connect to the server");
        int one = 1;
        ::setsockopt(sock_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        set_nonblocking(sock_.get());
        start_session();
    }

  protected:
    int out_fd() const override { return sock_.get(); }
    int in_fd() const override { return sock_.get(); }

  private:
    static sockaddr_in loopback(int port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return addr;
    }
    static int free_port() {
        tw::Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr = loopback(0);
        socklen_t len = sizeof addr;
        if (::bind(probe.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::getsockname(probe.get(), reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            die("no free port");
        return ntohs(addr.sin_port);
    }

    tw::Child server_; // killed and reaped when the peer goes
    tw::Fd sock_;
};

// The SDK's server as a node child with its standard input and output on
// two pipes, large enough to hold a whole batch.
class StdioPeer : public Peer {
  public:
    StdioPeer() {
        int to_child[2], from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) die("pipe failed");
        to_.reset(to_child[1]);
        from_.reset(from_child[0]);
        tw::Fd child_in(to_child[0]), child_out(from_child[1]);
        for (int fd : {to_.get(), from_.get()}) ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, child_in.get(), STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, child_out.get(), STDOUT_FILENO);
        std::string node = "node";
        char *argv[] = {node.data(), sdk_server_script.data(), nullptr};
        int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        child_in.reset(); // the child's ends: our copies would hide its exit
        child_out.reset();
        if (rc != 0) die("cannot start node: " + std::string(std::strerror(rc)));
        set_nonblocking(to_.get());
        start_session();
    }
    ~StdioPeer() override {
        to_.reset(); // end of input ends the SDK's server; SIGTERM in case it does not
        from_.reset();
        ::kill(pid_, SIGTERM);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }

  protected:
    int out_fd() const override { return to_.get(); }
    int in_fd() const override { return from_.get(); }

  private:
    pid_t pid_ = -1;
    tw::Fd to_, from_;
};

Peer &tarnwick_peer() {
    static TcpPeer peer;
    return peer;
}

Peer &sdk_peer() {
    static StdioPeer peer;
    return peer;
}

void one_at_a_time(benchmark::State &state, Peer &(*peer)()) {
    Peer &p = peer();
    const std::string one = echo_request(1);
    for (auto _ : state) p.exchange(one, 1);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void pipelined(benchmark::State &state, Peer &(*peer)()) {
    Peer &p = peer();
    std::string requests;
    for (int id = 1; id <= batch; ++id) requests += echo_request(id);
    for (auto _ : state) p.exchange(requests, batch);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
}

int serve(int port) {
    tw_registry registry{};
    tw_buf err{};
    tw_buf_init(&err);
    if (tw_builtin_register(&registry) != 0) die("cannot register the tools");
    int rc = tw_mcp_serve(&registry, "127.0.0.1", port, 0, &err);
    if (rc != 0) std::fprintf(stderr, "%s\n", err.data);
    tw_buf_free(&err);
    tw_registry_free(&registry);
    return rc == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    std::signal(SIGPIPE, SIG_IGN);
    self_path = argv[0];
    if (argc == 3 && std::strcmp(argv[1], "serve") == 0) return serve(std::atoi(argv[2]));
    const char *flag = "--sdk-server=";
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) sdk_server_script = argv[i] + std::strlen(flag);
        else argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::RegisterBenchmark("BM_tarnwick_one", one_at_a_time, tarnwick_peer)->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_tarnwick_pipelined", pipelined, tarnwick_peer)->Unit(benchmark::kMillisecond)->UseRealTime();
    if (!sdk_server_script.empty()) {
        benchmark::RegisterBenchmark("BM_sdk_one", one_at_a_time, sdk_peer)->Unit(benchmark::kMicrosecond)->UseRealTime();
        benchmark::RegisterBenchmark("BM_sdk_pipelined", pipelined, sdk_peer)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
