// The serving loop of the MCP TCP server: one poll over the listener, the
// stop signal's descriptor and every connection. Requests are answered one
// at a time on this thread, in the order they arrive, so tools need no
// locks; no client can hold the loop, since no call here waits for one.
#include "gateways/mcpserver.hpp"
#include "gateways/mcpserver_conn.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tw::mcpserver {
namespace {

// Out of descriptors, accepting waits this long instead of spinning on a
// listener that stays readable.
constexpr auto accept_pause = std::chrono::milliseconds(100);
// Clients taken from the listen queue per wake-up, so a flood of them
// cannot keep the connections already open waiting.
constexpr int accepts_per_round = 64;

// Failures of accept that belong to one client which went away (or whose
// network failed) before it was accepted; the server goes on accepting.
bool client_went_away(int error) {
    switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ETIMEDOUT: return true;
    default: return false;
    }
}

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

std::string name_of(const sockaddr_in &peer) {
    char address[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    return std::string(address) + ":" + std::to_string(ntohs(peer.sin_port));
}

class Loop {
  public:
    Loop(const Settings &settings, int listen_fd) : settings_(settings), listen_fd_(listen_fd) {}

    void add(Fd fd, std::string peer) {
        conns_.push_back(std::make_unique<Conn>(std::move(fd), std::move(peer), settings_, Clock::now()));
    }

    void run(const std::atomic<bool> &stop, int wake_fd) {
        std::vector<pollfd> fds;
        while (!stop && !ended_ && (listen_fd_ >= 0 || !conns_.empty())) {
            const Clock::time_point now = Clock::now();
            const bool accepting = listen_fd_ >= 0 && now >= paused_until_;
            fds.clear();
            for (const auto &conn : conns_) fds.push_back({conn->fd(), conn->events(), 0});
            fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
            fds.push_back({wake_fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), wait_ms(now, accepting)) < 0) {
                if (errno == EINTR) continue; // the stop flag is tested again
                return;
            }
            if (fds.back().revents != 0) return;
            const Clock::time_point ready = Clock::now();
            for (std::size_t i = 0; i < conns_.size(); ++i)
                if (fds[i].revents != 0) conns_[i]->on_ready(fds[i].revents, ready);
            if (fds[conns_.size()].revents != 0) accept_clients(ready);
            for (const auto &conn : conns_)
                if (!conn->closed() && conn->idle_at() <= ready) conn->expire();
            std::erase_if(conns_, [](const auto &conn) { return conn->closed(); });
        }
    }

  private:
    // Until the next connection falls idle or accepting resumes; -1 for no end.
    int wait_ms(Clock::time_point now, bool accepting) const {
        Clock::time_point next = Clock::time_point::max();
        for (const auto &conn : conns_) next = std::min(next, conn->idle_at());
        if (listen_fd_ >= 0 && !accepting) next = std::min(next, paused_until_);
        if (next == Clock::time_point::max()) return -1;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, 60 * 1000));
    }

    void accept_clients(Clock::time_point now) {
        for (int i = 0; i < accepts_per_round; ++i) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            Fd conn(::accept4(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!conn) {
                if (errno == EINTR || client_went_away(errno)) continue;
                if (out_of_descriptors(errno)) paused_until_ = now + accept_pause;
                else if (errno != EAGAIN && errno != EWOULDBLOCK) ended_ = true;
                return;
            }
            std::string name = name_of(peer);
            std::string refused = refusal(conn.get(), peer);
            if (refused.empty()) add(std::move(conn), std::move(name));
            else std::fprintf(stderr, "tarnwick: MCP client %s refused: %s\n", name.c_str(), refused.c_str());
        }
    }

    // Why a client may not be served ("" when it may): a loopback client
    // must be a process of the serving user; a client from elsewhere can
    // only prove itself with the token.
    std::string refusal(int conn, const sockaddr_in &peer) const {
        if ((ntohl(peer.sin_addr.s_addr) >> 24) != 127)
            return settings_.token.empty() ? "not from this machine, and no token is set" : "";
        uid_t uid = 0;
        std::string why;
        if (!loopback_peer_uid(conn, uid, why)) return "its user cannot be told: " + why;
        if (uid != ::geteuid()) return "a process of another user (uid " + std::to_string(uid) + ")";
        return "";
    }

    const Settings &settings_;
    int listen_fd_;
    bool ended_ = false;
    Clock::time_point paused_until_{};
    std::vector<std::unique_ptr<Conn>> conns_;
};

} // namespace

void serve(int listen_fd, const Settings &settings, const std::atomic<bool> &stop, int wake_fd) {
    Loop(settings, listen_fd).run(stop, wake_fd);
}

void accept_loop(int listen_fd, const tw_registry *registry, bool autonomous, const std::atomic<bool> &stop,
                 int wake_fd) {
    Settings settings;
    settings.registry = registry;
    settings.autonomous = autonomous;
    serve(listen_fd, settings, stop, wake_fd);
}

void serve_conn(int fd, const Settings &settings) {
    Fd own(::dup(fd));
    if (!own) return;
    // The same open file as fd: a non-blocking duplicate makes both so.
    int flags = ::fcntl(own.get(), F_GETFL);
    if (flags < 0 || ::fcntl(own.get(), F_SETFL, flags | O_NONBLOCK) != 0) return;
    static const std::atomic<bool> never{false};
    Loop loop(settings, -1);
    loop.add(std::move(own), "on descriptor " + std::to_string(fd));
    loop.run(never, -1);
}

} // namespace tw::mcpserver
