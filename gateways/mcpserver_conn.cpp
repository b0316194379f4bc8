// One connection of the MCP TCP server: requests framed by line feeds in a
// fixed receive buffer, each answered in full before the next is looked at.
#include "gateways/mcpserver.hpp"
#include "platform/owned_buf.hpp"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tw::mcpserver {
namespace {

// Writes the whole reply; a client that went away only loses its reply
// (MSG_NOSIGNAL: no SIGPIPE for a closed peer). With more, further request
// lines are already buffered, and the kernel may keep this reply to send it
// in one segment with the replies that follow (MSG_MORE) until a reply goes
// without the flag or push() is called. False when the reply did not all go.
bool send_reply(int fd, const tw_buf &reply, bool more) {
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    const char *p = reply.data;
    std::size_t left = reply.len;
    while (left > 0) {
        ssize_t n = ::send(fd, p, left, flags);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Sends whatever MSG_MORE kept back: setting TCP_NODELAY flushes pending
// output, and keeps every later reply from waiting for the client's
// acknowledgement of the previous one.
void push(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Answers one line; true when a reply was sent.
bool answer(int fd, const char *line, const tw_registry *registry, bool autonomous, bool more) {
    OwnedBuf reply;
    return handle_request(line, registry, autonomous, reply.get()) && reply->len > 0 &&
           send_reply(fd, *reply.get(), more);
}

} // namespace

void serve_conn(int fd, const tw_registry *registry, bool autonomous) {
    push(fd);
    char buf[receive_size];
    std::size_t held = 0; // at most receive_size - 1, leaving room for a zero
    for (;;) {
        ssize_t n = ::read(fd, buf + held, receive_size - 1 - held);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        held += static_cast<std::size_t>(n);
        std::size_t start = 0;
        bool kept_back = false; // a reply sent with MSG_MORE awaits a push
        char *lf = static_cast<char *>(std::memchr(buf, '\n', held));
        while (lf) {
            *lf = '\0';
            const char *line = buf + start;
            start = static_cast<std::size_t>(lf - buf) + 1;
            lf = static_cast<char *>(std::memchr(buf + start, '\n', held - start)); // the next complete line
            if (line[0] == '{' && answer(fd, line, registry, autonomous, lf != nullptr)) kept_back = lf != nullptr;
        }
        // The lines after the last reply may have had none of their own: no
        // reply waits for lines the client has not sent yet.
        if (kept_back) push(fd);
        std::memmove(buf, buf + start, held - start);
        held -= start;
        if (held == receive_size - 1) held = 0; // an over-long line is dropped unanswered
    }
}

} // namespace tw::mcpserver
