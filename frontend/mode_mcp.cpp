// MCP modes: the tool registry served over TCP by the library's server, or
// over standard input and output by libmcp's, for hosts that start MCP
// servers as child processes. No agent runs and no model is needed.
#include <csignal>
#include <cstdio>

#include "gateway_modes.hpp"
#include "mcp_table.hpp"
#include "stdio_guard.hpp"
#include "startup.hpp"
#include "translate.hpp"

#ifndef TW_VERSION
#define TW_VERSION "0"
#endif

namespace front {

bool split_listen(const std::string &listen, std::string &address, int &port) {
    auto colon = listen.rfind(':');
    std::string digits = colon == std::string::npos ? listen : listen.substr(colon + 1);
    address = colon == std::string::npos || colon == 0 ? "127.0.0.1" : listen.substr(0, colon);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::stoi(digits);
    return port >= 1 && port <= 65535;
}

int run_mcp_tcp(const Options &options, const std::string &listen) {
    std::string address;
    int port = 0;
    if (!split_listen(listen, address, port)) {
        status(trf("error.mcp_listen", "--mcp: '%s' is not [ADDR:]PORT", listen.c_str()));
        return 2;
    }
    auto app = start(options);
    if (!app) return 1;
    Buf err;
    if (tw_mcp_serve(&app->registry, address.c_str(), port, options.autonomous ? 1 : 0, err.get()) != 0) {
        status(std::string(err.view()));
        return 1;
    }
    return 0;
}

int run_mcp_stdio(const Options &options) {
    std::unique_ptr<App> app;
    {
        // Plugins are loaded here: whatever they print must not reach the client.
        StdioGuard guard;
        app = start(options);
    }
    if (!app) return 1;
    // No task to cancel here: an interrupt ends the server at once.
    std::signal(SIGINT, SIG_DFL);
    McpTable table(app->registry, options.autonomous, TW_VERSION);
    if (table.left_out())
        status(trf("status.mcp_left_out", "%zu tool(s) beyond the first %zu are not served", table.left_out(),
                   McpTable::capacity));
    status(trf("status.mcp_stdio", "MCP server on standard input and output (%zu tools, %s)",
               table.server()->tool_count,
               options.autonomous ? tr("status.mcp_mutating", "mutating allowed")
                                  : tr("status.mcp_read_only", "read only")));
    mcp_serve_stdio(table.server());
    status(tr("status.mcp_stopped", "MCP server stopped"));
    return 0;
}

} // namespace front
