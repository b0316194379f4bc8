// One MCP server as the agent sees it: its connection, its state and its
// tools. Starting does the handshake and lists the tools; a call runs one
// tool under a time limit. One mutex keeps the background start and the
// agent's calls from talking over each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mcpclient/config.hpp"
#include "mcpclient/link.hpp"

namespace tw::mcpc {

struct RemoteTool {
    std::string name;
    std::string description;
    std::string schema; // the input schema as JSON text
    bool read_only = false;
    bool destructive = false;
};

struct Limits {
    std::int64_t start_ms = 30000; // handshake and listing
    std::int64_t call_ms = 120000; // one tools/call
    int grace_ms = 2000;           // between closing input, SIGTERM and SIGKILL
};

enum class State { Starting, Ready, Failed };

class Server {
  public:
    Server(ServerSetup setup, std::string log_dir, Limits limits);
    ~Server();

    // Connects, shakes hands and lists the tools; the state becomes Ready
    // or Failed (with the reason).
    void start();
    // Runs tool with arguments (a JSON object's text) and appends the
    // observation to out: the rendered result, or a line beginning with
    // "error". A server that has gone is started again once.
    void call(const std::string &tool, const std::string &arguments, const std::function<bool()> &cancelled,
              std::string &out);
    // Lists the tools again when the server said they changed. Skipped
    // while the server is busy (starting or in a call): the next look does it.
    void refresh();
    // Ends the connection and any child.
    void stop();

    const ServerSetup &setup() const { return setup_; }
    State state() const;
    std::string reason() const;
    std::vector<RemoteTool> tools() const;
    // Tools listed since the last call of take_tools_changed (a new list
    // after a list_changed notice).
    bool take_tools_changed();

  private:
    bool connect(std::string &error);
    bool list_tools(std::string &error);
    // A request's reply, or false with error set; a timeout or cancel sends
    // notifications/cancelled.
    bool exchange(const std::string &method, const std::string &params, const Deadline &deadline,
                  JsonTree &reply, std::string &error, Wait *how = nullptr);
    void on_message(const mcp_json *message);

    ServerSetup setup_;
    std::string log_dir_;
    Limits limits_;
    mutable std::mutex mutex_;
    std::unique_ptr<Link> link_;
    State state_ = State::Starting;
    std::string reason_;
    std::vector<RemoteTool> tools_;
    bool tools_changed_ = false;
    bool list_stale_ = false;
    bool restarted_ = false;
    std::int64_t next_id_ = 1;
    std::atomic<bool> stopping_{false}; // set first by stop(), so a slow start gives up
};

// The protocol versions this client speaks, newest first.
extern const char *const kProtocolVersions[3];

} // namespace tw::mcpc
