// Fuzzing the MCP TCP server's connection: any byte stream arrives on one
// end of a socket pair served as a client connection, while a thread writes
// the stream and drains the replies so neither side ever waits on the other.
// The input's size picks the settings: autonomous or not, a token asked for
// or not, the stream sent as it is (its first line meets the check of a new
// client) or after a greeting that passes it. Lines are bounded small, so
// over-long ones are reached. Every reply line must read back as a JSON-RPC
// message (the table's schemas are JSON, as a registry's must be: they are
// copied into tools/list as they stand).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/support.hpp"
#include "fuzz/targets.hpp"
#include "gateways/mcpserver.hpp"
#include "platform/fd.hpp"
#include "platform/json.hpp"
#include "tarnwick.h"

namespace {

using twfuzz::require;

int echo(const char *arguments, tw_buf *out, void *) { return tw_buf_puts(out, arguments); }
int fail(const char *, tw_buf *out, void *) {
    tw_buf_puts(out, "half done");
    return -1;
}
int quiet(const char *, tw_buf *, void *) { return 0; }

const tw_registry &registry() {
    static const tw_registry tools = [] {
        tw_registry r{};
        const tw_tool table[] = {
            {"echo", "Says the arguments back.", "{\"type\":\"object\",\"properties\":{}}", 0, echo, nullptr},
            {"fail", nullptr, nullptr, 0, fail, nullptr},
            {"write", "Changes things.", "{}", TW_TOOL_MUTATE, echo, nullptr},
            {"quiet", "", "{\"type\":\"object\"}", 0, quiet, nullptr},
        };
        for (const tw_tool &tool : table) require(tw_registry_add(&r, tool) == 0, "the tool table is built");
        return r;
    }();
    return tools;
}

// Writes the whole stream, then half-closes, reading replies all along
// until the server's end closes.
std::string play_client(int fd, std::string_view stream) {
    std::string replies;
    bool writing = true;
    if (stream.empty()) writing = ::shutdown(fd, SHUT_WR) != 0;
    for (;;) {
        pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return replies;
        }
        if (writing && (p.revents & POLLOUT)) {
            ssize_t n = ::send(fd, stream.data(), stream.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) stream.remove_prefix(static_cast<size_t>(n));
            if (n < 0 && errno != EAGAIN && errno != EINTR) stream = {};
            if (stream.empty()) {
                ::shutdown(fd, SHUT_WR);
                writing = false;
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char piece[65536];
            ssize_t n = ::recv(fd, piece, sizeof piece, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return replies;
            if (n > 0) replies.append(piece, static_cast<size_t>(n));
        }
    }
}

void check_replies(std::string_view replies) {
    while (!replies.empty()) {
        size_t lf = replies.find('\n');
        require(lf != std::string_view::npos, "every reply ends with a line feed");
        const std::string line(replies.substr(0, lf));
        replies.remove_prefix(lf + 1);
        tw::JsonTree reply(mcp_parse(line.c_str()));
        require(reply.get() != nullptr, "a reply reads back as JSON");
        require(mcp_arg(reply.get(), "id") && (mcp_arg(reply.get(), "result") || mcp_arg(reply.get(), "error")),
                "a reply has an id and a result or an error");
    }
}

} // namespace

int fuzz_mcp_tcp(const uint8_t *data, size_t size) {
    tw::mcpserver::Settings settings;
    settings.registry = &registry();
    settings.autonomous = size % 2 == 1;
    settings.max_request = 2048;
    if (size % 3 == 0) settings.token = "fuzz-token";
    std::string stream;
    if (size % 4 >= 2)
        stream = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"_meta":{"token":"fuzz-token"}}})" "\n";
    stream.append(reinterpret_cast<const char *>(data), size);

    int pair[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "a socket pair");
    tw::Fd server(pair[0]), client(pair[1]);
    std::string replies;
    std::thread peer([&] { replies = play_client(client.get(), stream); });
    tw::mcpserver::serve_conn(server.get(), settings);
    server.reset();
    peer.join();
    check_replies(replies);
    return 0;
}
