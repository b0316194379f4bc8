// The client behind the tw_mcpc handle: every declared server, the threads
// that start them, and the registry tools that call them.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mcpclient/config.hpp"
#include "mcpclient/server.hpp"

namespace tw::mcpc {

// One server tool in a registry: what the record's texts point into.
struct ToolEntry {
    struct Client *client;
    Server *server;
    std::string remote; // the server's own name for it
    std::string name;   // the registry's
    std::string description;
    std::string schema;
};

struct Client {
    Limits limits;
    std::vector<ServerSetup> setups;
    std::vector<std::unique_ptr<Server>> servers;
    std::vector<std::thread> starters;
    std::deque<ToolEntry> entries;
    std::atomic<std::size_t> calls{0};
    std::atomic<int *> cancel{nullptr};
    bool started = false;

    ~Client();
    // Starts every server on a thread of its own, standard error of stdio
    // servers into log_dir (none when empty).
    void start(const std::string &log_dir);
    // Adds the tools not yet in registry; the number added, -1 on failure.
    int register_tools(tw_registry *registry);
};

} // namespace tw::mcpc
