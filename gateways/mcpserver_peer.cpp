// The user behind a loopback TCP connection. TCP carries no credentials, but
// both ends of a loopback connection are sockets of this machine: the
// kernel's socket table (sock_diag over netlink, what `ss -e` shows) names
// the owner of the socket at the other end when asked for its exact
// addresses and ports.
#include "gateways/mcpserver.hpp"

#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace tw::mcpserver {

bool loopback_peer_uid(int conn_fd, uid_t &uid, std::string &why) {
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(conn_fd, reinterpret_cast<sockaddr *>(&local), &local_len) != 0 ||
        ::getpeername(conn_fd, reinterpret_cast<sockaddr *>(&peer), &peer_len) != 0 || peer.sin_family != AF_INET) {
        why = std::string("its address is unknown: ") + std::strerror(errno);
        return false;
    }
    Fd table(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!table) {
        why = std::string("the socket table cannot be asked: ") + std::strerror(errno);
        return false;
    }
    // The kernel answers while handling the request; the limit only keeps a
    // kernel that does not from holding every client.
    timeval limit{1, 0};
    ::setsockopt(table.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 socket;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.socket.sdiag_family = AF_INET;
    request.socket.sdiag_protocol = IPPROTO_TCP;
    request.socket.idiag_states = ~0U;
    // The peer's socket: its local end is our remote one and the other way round.
    request.socket.id.idiag_sport = peer.sin_port;
    request.socket.id.idiag_dport = local.sin_port;
    request.socket.id.idiag_src[0] = peer.sin_addr.s_addr;
    request.socket.id.idiag_dst[0] = local.sin_addr.s_addr;
    request.socket.id.idiag_cookie[0] = request.socket.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(table.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr *>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
        why = std::string("the socket table cannot be asked: ") + std::strerror(errno);
        return false;
    }
    alignas(nlmsghdr) char answer[8192];
    ssize_t n = ::recv(table.get(), answer, sizeof answer, 0);
    const auto *header = reinterpret_cast<const nlmsghdr *>(answer);
    const std::size_t need = sizeof(nlmsghdr) + sizeof(inet_diag_msg);
    if (n < static_cast<ssize_t>(need) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY) {
        why = "its socket is not in the socket table";
        return false;
    }
    const auto *found = reinterpret_cast<const inet_diag_msg *>(answer + sizeof(nlmsghdr));
    // A socket no process holds (closed, or kept only for the end of the
    // connection) has no inode, and the table reports user 0 for it.
    if (found->idiag_inode == 0) {
        why = "no process holds its socket any more";
        return false;
    }
    uid = found->idiag_uid;
    return true;
}

} // namespace tw::mcpserver
