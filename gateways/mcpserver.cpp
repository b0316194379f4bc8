// The MCP TCP server: sets up the listening socket, installs the one-shot
// SIGINT/SIGTERM handlers and serves one connection at a time until stopped.
#include "gateways/mcpserver.hpp"
#include "platform/boundary.hpp"
#include "platform/owned_buf.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tw::mcpserver {
namespace {

constexpr const char *default_address = "127.0.0.1";
constexpr int backlog = 8;

// Set by the first SIGINT or SIGTERM and never cleared.
volatile sig_atomic_t mcp_stop = 0;

// Made readable by the first signal, like the flag for the life of the
// process: a signal that lands after the loop tested the flag but before it
// began to wait still ends the wait.
int signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int) {
    mcp_stop = 1;
    int saved = errno;
    if (signal_pipe[1] >= 0) (void)!::write(signal_pipe[1], "", 1);
    errno = saved;
}

// One-shot and without SA_RESTART: the first signal ends the wait for a
// client, a second one of the same kind ends the process.
void install_signal_handlers() {
    if (signal_pipe[0] < 0 && ::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        signal_pipe[0] = signal_pipe[1] = -1; // then only the interrupted accept notices
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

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
    OwnedBuf scratch; // stands in for a NULL err
    if (!err) err = scratch.get();
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        tw_buf_printf(err, "mcp: socket: %s", std::strerror(errno));
        return Fd();
    }
    int one = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address, &sa.sin_addr) != 1) {
        tw_buf_printf(err, "mcp: '%s' is not an address", address);
        return Fd();
    }
    if (::bind(sock.get(), reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
        tw_buf_printf(err, "mcp: bind %s:%d: %s", address, port, std::strerror(errno));
        return Fd();
    }
    if (::listen(sock.get(), backlog) != 0) {
        tw_buf_printf(err, "mcp: listen: %s", std::strerror(errno));
        return Fd();
    }
    return sock;
}

void accept_loop(int listen_fd, const tw_registry *registry, bool autonomous, const volatile sig_atomic_t *stop,
                 int wake_fd) {
    while (!*stop) {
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
        install_signal_handlers();
        std::fprintf(stderr, "tarnwick: MCP server on %s:%d (%zu tools, %s)\n", addr, port, served->count,
                     autonomous ? "mutating allowed" : "read only");
        accept_loop(listener.get(), served, autonomous != 0, &mcp_stop, signal_pipe[0]);
        listener.reset();
        std::fprintf(stderr, "tarnwick: MCP server stopped\n");
        return 0;
    });
}
