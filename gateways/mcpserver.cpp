// The MCP TCP server: sets up the listening socket and serves its clients
// until SIGINT or SIGTERM asks it to stop; the exported entry points, plain
// and with settings.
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
#include <sys/socket.h>

// Keeps a server's settings behind exported C calls and runs them: the address is checked against
// the token, a listener is opened, and serve works on it until a signal sets the stop flag. A
// caller uses tw_mcp_serve for the defaults, or makes a server, sets its token and idle time, runs
// it and frees it. Both ways end in the same run, which blocks until serving is over.
struct tw_mcp_server {
    tw::mcpserver::Settings settings;
};

namespace tw::mcpserver {
namespace {

constexpr const char *default_address = "127.0.0.1";
// Many clients may connect at once now that all are served together.
constexpr int backlog = SOMAXCONN;

int run(const Settings &given, const char *address, int port, tw_buf *err) {
    // Static, so the pointer put into the settings below outlives this call.
    static const tw_registry empty{};
    // A copy, so that filling in the empty registry leaves the caller's settings as they were.
    Settings settings = given;
    if (!settings.registry) settings.registry = &empty;
    const char *addr = address && *address ? address : default_address;
    // Filled only to learn whether the text parses: one that is no IPv4 address passes this check
    // and gets its own message from open_listener.
    in_addr parsed{};
    // Beyond loopback the serving user's processes cannot be told from
    // anyone else's: only a token tells who may use the tools.
    if (::inet_pton(AF_INET, addr, &parsed) == 1 && !is_loopback(addr) && settings.token.empty())
        return fail(err, "mcp: %s is not a loopback address: serving there needs a token", addr);
    Fd listener = open_listener(addr, port, err);
    if (!listener) return -1;
    // The first signal ends the serving, a second one of the same kind ends
    // the process.
    StopSignal stop;
    std::fprintf(stderr, "tarnwick: MCP server on %s:%d (%zu tools, %s)\n", addr, port, settings.registry->count,
                 settings.autonomous ? "mutating allowed" : "read only");
    serve(listener.get(), settings, stop.flag(), stop.wake_fd());
    listener.reset();
    std::fprintf(stderr, "tarnwick: MCP server stopped\n");
    return 0;
}

} // namespace

bool is_loopback(const char *address) {
    in_addr parsed{};
    return ::inet_pton(AF_INET, address, &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

Fd open_listener(const char *address, int port, tw_buf *err) {
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock) {
        fail(err, "mcp: socket: %s", std::strerror(errno));
        return Fd();
    }
    // Lets a restarted server bind its port while connections of the previous run still linger in
    // TIME_WAIT.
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
        // The message is built before the return, while errno is still bind's: closing the socket
        // on the way out could change it.
        fail(err, "mcp: bind %s:%d: %s", address, port, std::strerror(errno));
        return Fd();
    }
    if (::listen(sock.get(), backlog) != 0) {
        fail(err, "mcp: listen: %s", std::strerror(errno));
        return Fd();
    }
    return sock;
}

} // namespace tw::mcpserver

extern "C" TW_API int tw_mcp_serve(const tw_registry *registry, const char *address, int port, int autonomous,
                                   tw_buf *err) noexcept {
    return tw::guarded(-1, err, "mcp: out of memory", [&] {
        tw::mcpserver::Settings settings;
        settings.registry = registry;
        settings.autonomous = autonomous != 0;
        return tw::mcpserver::run(settings, address, port, err);
    });
}

extern "C" TW_API tw_mcp_server *tw_mcp_server_new(const tw_registry *registry, int autonomous) noexcept {
    return tw::guarded<tw_mcp_server *>(nullptr, [&] {
        auto server = std::make_unique<tw_mcp_server>();
        // Only the pointer is kept, so the registry must outlive every run of this server.
        server->settings.registry = registry;
        server->settings.autonomous = autonomous != 0;
        // From here the caller owns the server and gives it back through tw_mcp_server_free.
        return server.release();
    });
}

extern "C" TW_API int tw_mcp_server_token(tw_mcp_server *server, const char *token) noexcept {
    if (!server) return -1;
    return tw::guarded(-1, [&] {
        // The text is copied, so the caller may drop its own. NULL takes an earlier token away,
        // after which run accepts loopback addresses only.
        server->settings.token = token ? token : "";
        return 0;
    });
}

extern "C" TW_API int tw_mcp_server_idle(tw_mcp_server *server, int seconds) noexcept {
    // A refused value leaves the earlier idle time in place. An accepted one is stored in
    // milliseconds: 30 becomes 30000.
    if (!server || seconds < 1 || seconds > TW_MCP_IDLE_MAX) return -1;
    server->settings.idle_ms = seconds * 1000;
    return 0;
}

extern "C" TW_API int tw_mcp_server_run(tw_mcp_server *server, const char *address, int port,
                                        tw_buf *err) noexcept {
    if (!server) return tw::fail(err, "mcp: no server");
    return tw::guarded(-1, err, "mcp: out of memory",
                       [&] { return tw::mcpserver::run(server->settings, address, port, err); });
}

extern "C" TW_API void tw_mcp_server_free(tw_mcp_server *server) noexcept {
    // Deletes the server as it goes out of scope; NULL does nothing.
    std::unique_ptr<tw_mcp_server> owned(server);
}
