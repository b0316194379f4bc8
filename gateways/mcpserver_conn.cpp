// One connection of the MCP TCP server: request lines framed by line feeds
// in a buffer bounded by the longest request, replies queued and sent as the
// client takes them, so no client ever holds the server in a read or a send.
#include "gateways/mcpserver_conn.hpp"
#include "platform/json.hpp"
#include "platform/owned_buf.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace tw::mcpserver {
namespace {

// Before its token is seen a client may send no more than this in its first
// line: an initialize request is small.
constexpr std::size_t first_line_limit = 64 * 1024;
// Buffers that grew past this for one big request are given back after it.
constexpr std::size_t kept_capacity = 1 << 20;

// Compares in time that depends on the expected token's length only.
bool same_secret(std::string_view given, std::string_view expected) {
    unsigned char differ = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i)
        differ |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
    return differ == 0;
}

void give_back(std::string &buffer) {
    if (buffer.capacity() > kept_capacity && buffer.size() < kept_capacity / 16) buffer.shrink_to_fit();
}

} // namespace

Conn::Conn(Fd fd, std::string peer, const Settings &settings, Clock::time_point now)
    : fd_(std::move(fd)), peer_(std::move(peer)), settings_(settings), active_(now) {
    // Replies are queued whole and sent in one go: nothing is gained by the
    // kernel holding back the last piece until the client acknowledges.
    int one = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

short Conn::events() const noexcept {
    const short out = unsent() > 0 ? POLLOUT : 0;
    switch (state_) {
    case State::serving: return static_cast<short>(POLLIN | out);
    case State::finishing: return static_cast<short>((client_done_ ? 0 : POLLIN) | out);
    case State::draining: return POLLIN;
    case State::closed: break;
    }
    return 0;
}

Clock::time_point Conn::idle_at() const noexcept { return active_ + std::chrono::milliseconds(settings_.idle_ms); }

void Conn::on_ready(short revents, Clock::time_point now) {
    if (revents & POLLOUT) send_some(now);
    if (!closed() && !client_done_ && (revents & (POLLIN | POLLHUP | POLLERR))) read_some(now);
    settle();
}

void Conn::expire() {
    char reason[64];
    std::snprintf(reason, sizeof reason, "no traffic for %g s", settings_.idle_ms / 1000.0);
    close(reason);
}

void Conn::read_some(Clock::time_point now) {
    char chunk[65536];
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) close(nullptr);
        return;
    }
    if (n == 0) {
        client_done_ = true;
        if (state_ == State::serving) state_ = State::finishing; // a line without its line feed is not answered
        if (state_ == State::draining) close(nullptr);
        return;
    }
    active_ = now;
    if (state_ != State::serving) return; // after the last answer input is only drained
    in_.append(chunk, static_cast<std::size_t>(n));
    take_lines(now);
    if (!closed()) send_some(now);
}

void Conn::take_lines(Clock::time_point now) {
    if (!greeted_ && !in_.empty() && in_[0] != '{') return close("not a JSON-RPC request");
    std::size_t start = 0;
    while (state_ == State::serving) {
        auto *lf = static_cast<char *>(std::memchr(in_.data() + scanned_, '\n', in_.size() - scanned_));
        std::size_t end = lf ? static_cast<std::size_t>(lf - in_.data()) : in_.size();
        if (end - start > line_limit()) {
            in_.erase(0, start); // the over-long line now starts the buffer
            return too_long();
        }
        if (!lf) {
            scanned_ = in_.size();
            break;
        }
        *lf = '\0';
        char *line = in_.data() + start;
        start = end + 1;
        scanned_ = start;
        take_line(line, now);
    }
    if (state_ != State::serving) return;
    in_.erase(0, start);
    scanned_ -= start;
    give_back(in_);
}

std::size_t Conn::line_limit() const noexcept {
    const bool awaits_token = !greeted_ && !settings_.token.empty();
    return awaits_token ? std::min(first_line_limit, settings_.max_request) : settings_.max_request;
}

void Conn::take_line(char *line, Clock::time_point now) {
    if (greeted_ && line[0] != '{') return; // blank lines and the like get no reply
    JsonTree request(mcp_parse(line));
    if (!greeted_ && !admit(request.get())) return;
    if (unsent() > settings_.max_unsent) send_some(now); // as much as the client has room for
    if (closed()) return;
    if (unsent() > settings_.max_unsent) return close("not reading its replies");
    OwnedBuf reply;
    if (!answer(request.get(), settings_, reply.get()) || reply->len == 0) return;
    if (sent_ > out_.size() / 2) {
        out_.erase(0, sent_);
        sent_ = 0;
    }
    out_.append(reply->data, reply->len);
}

bool Conn::admit(const mcp_json *request) {
    const char *method = mcp_arg_string(request, "method");
    if (!request || request->kind != MCP_OBJECT || !method) {
        close("not a JSON-RPC request");
        return false;
    }
    if (!settings_.token.empty()) {
        const mcp_json *meta = mcp_arg(mcp_arg(request, "params"), "_meta");
        const char *token = std::strcmp(method, "initialize") == 0 ? mcp_arg_string(meta, "token") : nullptr;
        if (!token || !same_secret(token, settings_.token)) {
            close("no valid token in its initialize request");
            return false;
        }
    }
    greeted_ = true;
    return true;
}

void Conn::too_long() {
    // Before its token a client gets no answer at all.
    if (!greeted_ && !settings_.token.empty()) return close("no token in its first line");
    OwnedBuf reply;
    if (answer_too_long(in_, settings_, reply.get())) out_.append(reply->data, reply->len);
    std::fprintf(stderr, "tarnwick: MCP client %s closed: a request over %zu bytes\n", peer_.c_str(),
                 settings_.max_request);
    in_.clear();
    in_.shrink_to_fit();
    scanned_ = 0;
    state_ = State::finishing;
}

void Conn::send_some(Clock::time_point now) {
    while (unsent() > 0) {
        ssize_t n = ::send(fd_.get(), out_.data() + sent_, unsent(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent_ += static_cast<std::size_t>(n);
            active_ = now;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else if (!(n < 0 && errno == EINTR)) {
            return close(nullptr); // the client went away: only its replies are lost
        }
    }
    out_.clear();
    sent_ = 0;
    give_back(out_);
}

void Conn::settle() {
    if (state_ != State::finishing || unsent() > 0) return;
    if (client_done_) return close(nullptr);
    // The client may still be sending what will not be read: our end is
    // shut, and its own end is awaited, so that closing with unread input
    // cannot reset the connection before it has read its last reply.
    ::shutdown(fd_.get(), SHUT_WR);
    state_ = State::draining;
}

void Conn::close(const char *reason) {
    if (reason) std::fprintf(stderr, "tarnwick: MCP client %s closed: %s\n", peer_.c_str(), reason);
    fd_.reset();
    state_ = State::closed;
    in_ = std::string();
    out_ = std::string();
    sent_ = 0;
}

} // namespace tw::mcpserver
