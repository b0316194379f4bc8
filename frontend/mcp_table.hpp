// The tool registry as a libmcp server table, for serving it over standard
// input and output with mcp_serve_stdio.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "libmcp.h"
#include "stdio_guard.hpp"
#include "tarnwick.h"

namespace front {

// One table entry per registry tool, in registry order. A call turns the
// parsed arguments back into JSON text (an absent arguments member becomes
// "{}"), runs the tool's handler and replies with its output. Tools with
// flags are refused unless autonomous. Handlers run with standard input and
// output moved aside (StdioGuard). The registry must not change while the
// table is served.
class McpTable {
  public:
    // At most this many tools are served; the rest are left out.
    static constexpr std::size_t capacity = 256;

    McpTable(const tw_registry &registry, bool autonomous, const char *version);
    McpTable(const McpTable &) = delete;
    McpTable &operator=(const McpTable &) = delete;

    const mcp_server *server() const { return &server_; }
    // Registry tools beyond capacity, not served.
    std::size_t left_out() const { return registry_.count - tools_.size(); }

    // Runs registry tool index for one tools/call.
    void call(std::size_t index, mcp_reply *reply, const mcp_json *arguments) const;

  private:
    const tw_registry &registry_;
    bool autonomous_;
    std::vector<mcp_tool> tools_;
    mcp_server server_{};
    StdioAside aside_;
};

} // namespace front
