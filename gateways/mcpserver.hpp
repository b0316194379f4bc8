// Internal pieces of the MCP TCP server, reachable from tests: the listening
// socket, the accept loop with its own stop flag, one connection, one request.
#pragma once

#include <atomic>
#include <string_view>

#include "platform/fd.hpp"
#include "tarnwick.h"

namespace tw::mcpserver {

// Bytes of the fixed receive buffer of a connection (one line holds at most
// two fewer before its line feed).
constexpr std::size_t receive_size = 16384;

// Creates, binds and listens (backlog 8) on an IPv4 address (NULL or "" is
// 127.0.0.1) and the low 16 bits of port. An empty Fd with a message in err
// on failure.
Fd open_listener(const char *address, int port, tw_buf *err);

// Accepts and serves one connection at a time until stop is set (tested
// before each accept) or accept fails for a reason other than a signal or a
// client that went away before it was accepted. A wake_fd other than -1
// becomes readable once stop is set: the wait for a client ends then, even
// when the flag was set just after it was tested.
void accept_loop(int listen_fd, const tw_registry *registry, bool autonomous, const std::atomic<bool> &stop,
                 int wake_fd = -1);

// Serves one connection until the client closes it or a read fails. Replies
// to pipelined requests are sent with MSG_MORE while further request lines
// are buffered, and pushed out once none are.
void serve_conn(int fd, const tw_registry *registry, bool autonomous);

// Handles one request line (text up to its line feed, which begins with
// '{'); appends the whole reply line to reply, or nothing when the request
// gets none. False when the reply could not be built.
bool handle_request(const char *line, const tw_registry *registry, bool autonomous, tw_buf *reply);

// The arguments text of a tools/call line: the balanced object after the
// first "arguments" key, cut from the raw line, or "{}".
std::string_view cut_arguments(std::string_view line);

} // namespace tw::mcpserver
