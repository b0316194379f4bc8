// MCP modes: the tool registry served over TCP by the library's server, or
// over standard input and output by libmcp's, for hosts that start MCP
// servers as child processes. No agent runs and no model is needed.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "exit_codes.hpp"
#include "gateway_modes.hpp"
#include "platform/owner.hpp"
#include "mcp_table.hpp"
#include "stdio_guard.hpp"
#include "startup.hpp"
#include "translate.hpp"

#ifndef TW_VERSION
#define TW_VERSION "0"
#endif

namespace front {
namespace {

using McpServer = tw::Owner<tw_mcp_server *, tw_mcp_server_free>;

// The token of --mcp-token-env, "" without the option; nullopt (after the
// message) when the variable is unset or empty: serving without it would
// drop the protection asked for.
std::optional<std::string> mcp_token(const Options &options) {
    if (!options.mcp_token_env) return std::string();
    const char *token = std::getenv(options.mcp_token_env->c_str());
    if (token && *token) return std::string(token);
    status(trf("error.mcp_token_env", "--mcp-token-env: %s is not set or empty", options.mcp_token_env->c_str()));
    return std::nullopt;
}

} // namespace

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
    const unsigned long idle = options.mcp_idle.value_or(300);
    if (idle < 1 || idle > TW_MCP_IDLE_MAX) {
        status(trf("error.mcp_idle", "--mcp-idle: %s is not between 1 and %s seconds", std::to_string(idle).c_str(),
                   std::to_string(TW_MCP_IDLE_MAX).c_str()));
        return 2;
    }
    std::optional<std::string> token = mcp_token(options);
    if (!token) return 2;
    auto app = start(options);
    if (!app) return kExitUsage;
    McpServer server(tw_mcp_server_new(&app->registry, options.autonomous ? 1 : 0));
    Buf err;
    if (!server || tw_mcp_server_token(server.get(), token->c_str()) != 0 ||
        tw_mcp_server_idle(server.get(), static_cast<int>(idle)) != 0) {
        status(tr("status.out_of_memory", "out of memory"));
        return 1;
    }
    if (tw_mcp_server_run(server.get(), address.c_str(), port, err.get()) != 0) {
        status(std::string(err.view()));
        return 1;
    }
    return 0;
}

int run_mcp_stdio(const Options &options) {
    std::unique_ptr<App> app;
    {
        // Plugins are loaded here: whatever they print must not reach the client.
        StdioAside aside;
        StdioGuard guard(aside);
        app = start(options);
    }
    if (!app) return kExitUsage;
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
