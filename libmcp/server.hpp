// Internal entry points of the stdio MCP server, so tests can serve from
// any pair of streams.
#pragma once

#include "libmcp.h"

#include <cstddef>
#include <cstdio>

namespace mcp {

// The longest request line either MCP server reads whole (without its line
// feed): a write of a sizeable file fits, and a line without end costs no
// more than this.
constexpr std::size_t max_request = std::size_t{16} << 20;

// Handles one request text and answers it through reply (if it needs an
// answer); the id text stays in reply until the next request.
void handle_request(const mcp_server *server, mcp_reply *reply, const char *text) noexcept;

// The line loop of mcp_serve_stdio over the given streams; returns 0 at the
// end of input. in is read through its descriptor when it has one; the
// replies to what has arrived go to out together, flushed before the loop
// waits for more. A line longer than max_line bytes is not kept: it is
// answered with an error naming its id (when the skimmed text shows one).
int serve_stream(const mcp_server *server, std::FILE *in, std::FILE *out,
                 std::size_t max_line = max_request) noexcept;

} // namespace mcp
