// One connection of the MCP TCP server: requests framed by line feeds in a
// fixed receive buffer, each answered in full before the next is looked at.
#include "gateways/mcpserver.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace tw::mcpserver {
namespace {

// Writes the whole reply; a client that went away only loses its reply
// (MSG_NOSIGNAL: no SIGPIPE for a closed peer).
void send_reply(int fd, const tw_buf &reply) {
    const char *p = reply.data;
    std::size_t left = reply.len;
    while (left > 0) {
        ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void answer(int fd, const char *line, const tw_registry *registry, bool autonomous) {
    tw_buf reply{};
    if (handle_request(line, registry, autonomous, &reply) && reply.len > 0) send_reply(fd, reply);
    tw_buf_free(&reply);
}

} // namespace

void serve_conn(int fd, const tw_registry *registry, bool autonomous) {
    char buf[receive_size];
    std::size_t held = 0; // at most receive_size - 1, leaving room for a zero
    for (;;) {
        ssize_t n = ::read(fd, buf + held, receive_size - 1 - held);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        held += static_cast<std::size_t>(n);
        std::size_t start = 0;
        while (char *lf = static_cast<char *>(std::memchr(buf + start, '\n', held - start))) {
            *lf = '\0';
            const char *line = buf + start;
            if (line[0] == '{') answer(fd, line, registry, autonomous);
            start = static_cast<std::size_t>(lf - buf) + 1;
        }
        std::memmove(buf, buf + start, held - start);
        held -= start;
        if (held == receive_size - 1) held = 0; // an over-long line is dropped unanswered
    }
}

} // namespace tw::mcpserver
