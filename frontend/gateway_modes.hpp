// The modes in which the tarnwick executable serves others instead of
// talking to a user: its tools over MCP (TCP or standard input and output)
// and its agent as a Telegram bot. Each starts everything up itself and
// returns the exit status.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "options.hpp"
#include "startup.hpp"

namespace front {

// Runs the gateway mode the options ask for and returns its exit status;
// nullopt when they ask for none. Asking for more than one of -p, --mcp,
// --mcp-stdio, --telegram and --acp is refused with exit status 2.
std::optional<int> run_gateway(const Options &options);

// Splits "[ADDR:]PORT" (ADDR by default 127.0.0.1, PORT 1 to 65535). False
// when it is not of that form.
bool split_listen(const std::string &listen, std::string &address, int &port);

// Serves the tool registry over TCP until SIGINT or SIGTERM; mutating tools
// only with --autonomous.
int run_mcp_tcp(const Options &options, const std::string &listen);

// start(options) with standard input and output moved aside, for the modes
// that speak JSON-RPC on them: nothing start-up prints reaches the client.
std::unique_ptr<App> start_aside(const Options &options);

// Serves the tool registry over standard input and output until the end of
// input; nothing but JSON-RPC goes to standard output.
int run_mcp_stdio(const Options &options);

// Serves the agent to an editor over the Agent Client Protocol on standard
// input and output until the end of input.
int run_acp(const Options &options);

// Runs the Telegram gateway with the token from <sessions dir>/telegram.token
// or TARNWICK_TELEGRAM_TOKEN and the configured telegram_allow.
int run_telegram(const Options &options);

} // namespace front
