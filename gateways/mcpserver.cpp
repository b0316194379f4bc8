// The MCP TCP server: sets up the listening socket and serves one connection
// at a time until SIGINT or SIGTERM asks it to stop.
#include "gateways/mcpserver.hpp"
#include "platform/boundary.hpp"
#include "platform/fail.hpp"
#include "platform/stop_signal.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace tw::mcpserver {
namespace {

constexpr const char *default_address = "127.0.0.1";
constexpr int backlog = 8;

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

// Waits until the listener has a client (or an error) or wake_fd becomes
// readable; false when woken.
bool wait_for_client(int listen_fd, int wake_fd) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) > 0) return fds[1].revents == 0;
        if (errno != EINTR) return true; // accept reports what is wrong
    }
}

} // namespace

Fd open_listener(const char *address, int port, tw_buf *err) {
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        fail(err, "mcp: socket: %s", std::strerror(errno));
        return Fd();
    }
    int one = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address, &sa.sin_addr) != 1) {
        fail(err, "mcp: '%s' is not an address", address);
        return Fd();
    }
    if (::bind(sock.get(), reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
        fail(err, "mcp: bind %s:%d: %s", address, port, std::strerror(errno));
        return Fd();
    }
    if (::listen(sock.get(), backlog) != 0) {
        fail(err, "mcp: listen: %s", std::strerror(errno));
        return Fd();
    }
    return sock;
}

void accept_loop(int listen_fd, const tw_registry *registry, bool autonomous, const std::atomic<bool> &stop,
                 int wake_fd) {
    while (!stop) {
        if (wake_fd >= 0 && !wait_for_client(listen_fd, wake_fd)) continue;
        Fd conn(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (conn) serve_conn(conn.get(), registry, autonomous);
        else if (errno != EINTR && !client_went_away(errno)) return;
    }
}

} // namespace tw::mcpserver

extern "C" TW_API int tw_mcp_serve(const tw_registry *registry, const char *address, int port, int autonomous,
                                   tw_buf *err) noexcept {
    using namespace tw::mcpserver;
    return tw::guarded(-1, err, "mcp: out of memory", [&] {
        static const tw_registry empty{};
        const tw_registry *served = registry ? registry : &empty;
        const char *addr = address && *address ? address : default_address;
        tw::Fd listener = open_listener(addr, port, err);
        if (!listener) return -1;
        // The first signal ends the wait for a client, a second one of the
        // same kind ends the process.
        tw::StopSignal stop;
        std::fprintf(stderr, "tarnwick: MCP server on %s:%d (%zu tools, %s)\n", addr, port, served->count,
                     autonomous ? "mutating allowed" : "read only");
        accept_loop(listener.get(), served, autonomous != 0, stop.flag(), stop.wake_fd());
        listener.reset();
        std::fprintf(stderr, "tarnwick: MCP server stopped\n");
        return 0;
    });
}
