// Internal pieces of the MCP TCP server, reachable from tests: its settings,
// the listening socket, the serving loop with its own stop flag, one
// connection served alone, one parsed request, the user behind a peer.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "libmcp/server.hpp"
#include "platform/fd.hpp"
#include "tarnwick.h"

namespace tw::mcpserver {

// What a server is set to. The defaults are those of tw_mcp_serve; tests
// pass small limits.
struct Settings {
    const tw_registry *registry = nullptr;
    bool autonomous = false;
    // Every client presents it in its initialize request; "" asks for none.
    std::string token;
    // A connection that moves no byte for this long is closed.
    int idle_ms = 300 * 1000;
    // The longest request line, without its line feed.
    std::size_t max_request = mcp::max_request;
    // Replies held for a client that does not read them: beyond this its
    // next request closes the connection.
    std::size_t max_unsent = std::size_t{16} << 20;
};

// Creates, binds and listens on an IPv4 address (NULL or "" is 127.0.0.1)
// and the low 16 bits of port, non-blocking. An empty Fd with a message in
// err on failure.
Fd open_listener(const char *address, int port, tw_buf *err);

// Whether the dotted IPv4 address is in 127.0.0.0/8.
bool is_loopback(const char *address);

// Serves every client of the listener at once until stop is set (tested
// after each wake-up) or accept fails for a reason other than a signal, a
// client that went away before it was accepted or a lack of descriptors
// (then accepting pauses a moment). A wake_fd other than -1 becomes readable
// once stop is set, and ends the wait at once. Open connections are closed
// on return.
void serve(int listen_fd, const Settings &settings, const std::atomic<bool> &stop, int wake_fd = -1);

// serve() with the default settings otherwise.
void accept_loop(int listen_fd, const tw_registry *registry, bool autonomous, const std::atomic<bool> &stop,
                 int wake_fd = -1);

// Serves the one connection (its peer already trusted) until it ends; the
// descriptor stays the caller's, set non-blocking.
void serve_conn(int fd, const Settings &settings);

// Appends the reply to one parsed request (NULL: the line was not JSON) to
// reply, or nothing when the request gets none. False when the reply could
// not be built.
bool answer(const mcp_json *request, const Settings &settings, tw_buf *reply) noexcept;

// Appends the error reply to a request line longer than the longest one
// (start holds its first bytes), naming the request's id when they show it.
// False when the reply could not be built.
bool answer_too_long(std::string_view start, const Settings &settings, tw_buf *reply) noexcept;

// The user owning the socket at the other end of a loopback TCP connection,
// as the kernel's socket table tells it. False when no process holds that
// socket any more or the table could not be asked; why says which.
bool loopback_peer_uid(int conn_fd, uid_t &uid, std::string &why);

} // namespace tw::mcpserver
