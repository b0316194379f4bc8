// Internal entry points of the stdio MCP server, so tests can serve from
// any pair of streams.
#pragma once

#include "libmcp.h"

#include <cstdio>

namespace mcp {

// Handles one request text and answers it through reply (if it needs an
// answer); the id text stays in reply until the next request.
void handle_request(const mcp_server *server, mcp_reply *reply, const char *text) noexcept;

// The line loop of mcp_serve_stdio over the given streams; returns 0 at the
// end of input.
int serve_stream(const mcp_server *server, std::FILE *in, std::FILE *out) noexcept;

} // namespace mcp
