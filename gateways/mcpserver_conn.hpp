// One client connection of the MCP TCP server inside the serving loop: its
// bounded input and output, and what it may still do.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "gateways/mcpserver.hpp"
#include "platform/fd.hpp"

namespace tw::mcpserver {

using Clock = std::chrono::steady_clock;

class Conn {
  public:
    // fd is non-blocking; peer names the client in status lines.
    Conn(Fd fd, std::string peer, const Settings &settings, Clock::time_point now);

    int fd() const noexcept { return fd_.get(); }
    bool closed() const noexcept { return state_ == State::closed; }
    // What poll should wait for; 0 once closed.
    short events() const noexcept;
    // Reads, handles the complete request lines and sends what it can, as
    // revents allows. Never blocks.
    void on_ready(short revents, Clock::time_point now);
    // When the connection counts as idle, and closing it for that.
    Clock::time_point idle_at() const noexcept;
    void expire();

  private:
    enum class State {
        serving,   // requests are read and answered
        finishing, // the last replies go out, nothing more is answered
        draining,  // replies sent and our side shut: waiting for the client's end
        closed,
    };

    void read_some(Clock::time_point now);
    void take_lines(Clock::time_point now);
    void take_line(char *line, Clock::time_point now);
    bool admit(const mcp_json *request);
    // The longest line this connection may send now.
    std::size_t line_limit() const noexcept;
    void too_long();
    void send_some(Clock::time_point now);
    void settle();
    std::size_t unsent() const noexcept { return out_.size() - sent_; }
    // Closes at once; a reason other than NULL is reported on stderr.
    void close(const char *reason);

    Fd fd_;
    std::string peer_;
    const Settings &settings_;
    State state_ = State::serving;
    bool greeted_ = false; // its first line was a JSON-RPC request, with the token if one is asked for
    bool client_done_ = false; // the client ended its side
    std::string in_;        // input not handled yet
    std::size_t scanned_ = 0; // bytes of in_ known to hold no line feed
    std::string out_;       // replies, sent up to sent_
    std::size_t sent_ = 0;
    Clock::time_point active_;
};

} // namespace tw::mcpserver
