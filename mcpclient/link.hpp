// How JSON-RPC messages travel to one MCP server and back: a stdio child or
// a streamable HTTP endpoint. The session above speaks the protocol and
// sees only whole messages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mcpclient/config.hpp"
#include "platform/json.hpp"

namespace tw::mcpc {

// How waiting for a reply ended.
enum class Wait {
    Reply,     // the reply with the request's id arrived
    Timeout,   // the time limit passed
    Cancelled, // the caller's cancel check said stop
    Closed,    // the server went away (exited, closed its output, refused)
    Failed,    // the reply could not be read
};

struct Deadline {
    std::int64_t ms = -1; // the longest wait; -1: none
    std::function<bool()> cancelled;
};

class Link {
  public:
    virtual ~Link() = default;
    // Starts the server or checks nothing (HTTP); error says why not.
    virtual bool open(std::string &error) = 0;
    // Sends a request with the given id and waits for its reply. Messages
    // that come first (notifications, the server's own requests) go to
    // on_other. On Closed or Failed, error says what happened.
    virtual Wait request(const std::string &message, std::int64_t id, const Deadline &deadline,
                         JsonTree &reply, std::string &error) = 0;
    // Takes the messages that arrived unasked since the last look, without
    // waiting, and hands them to on_other (an HTTP server sends none then).
    virtual void poll() {}
    // Sends a notification; false when the server is gone.
    virtual bool notify(const std::string &message) = 0;
    // The protocol version agreed in the handshake, for transports that
    // send it along with every later message.
    virtual void agreed_version(const std::string &) {}
    // Whether the server can still be reached (a stdio child still runs).
    virtual bool alive() = 0;
    // Ends the conversation: closes the server's input and ends the child,
    // or ends the HTTP session. Safe to call more than once.
    virtual void close() = 0;

    std::function<void(const mcp_json *message)> on_other;
};

// The id of a JSON-RPC message when it is a number, else -1.
std::int64_t message_id(const mcp_json *message);

// A child started from setup with its standard error appended to
// stderr_path (or discarded when empty).
std::unique_ptr<Link> stdio_link(const ServerSetup &setup, std::string stderr_path, int grace_ms);

// A streamable HTTP endpoint reached through curl.
std::unique_ptr<Link> http_link(const ServerSetup &setup);

} // namespace tw::mcpc
