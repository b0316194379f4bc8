// A TLS front for the benchmarks' loopback endpoint: it accepts TLS
// connections on 127.0.0.1 with the certificate and key it is given and
// passes each one's bytes to and from a plain connection to the endpoint,
// one thread per connection, so a client pays the TCP and TLS handshakes a
// hosted endpoint costs it. It prints its port on the first line and serves
// until SIGTERM or SIGINT.
//
//   bench_tls_front CERT.pem KEY.pem ENDPOINT_PORT
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/fd.hpp"

namespace {

void no_delay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

tw::Fd connect_endpoint(int port) {
    tw::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return tw::Fd();
    no_delay(fd.get());
    return fd;
}

// Passes bytes both ways until either side closes.
void pump(SSL *tls, int client, int endpoint) {
    char buf[16384];
    for (;;) {
        pollfd fds[2] = {{client, POLLIN, 0}, {endpoint, POLLIN, 0}};
        // Bytes TLS already decrypted are not on the socket any more.
        if (SSL_pending(tls) == 0 && ::poll(fds, 2, -1) < 0) return;
        if (SSL_pending(tls) > 0 || fds[0].revents) {
            int n = SSL_read(tls, buf, sizeof buf);
            if (n <= 0 || !tw::write_all(endpoint, buf, static_cast<std::size_t>(n))) return;
        }
        if (fds[1].revents) {
            ssize_t n = ::recv(endpoint, buf, sizeof buf, 0);
            if (n <= 0 || SSL_write(tls, buf, static_cast<int>(n)) <= 0) return;
        }
    }
}

void serve(SSL_CTX *ctx, tw::Fd client, int endpoint_port) {
    no_delay(client.get());
    SSL *tls = SSL_new(ctx);
    SSL_set_fd(tls, client.get());
    tw::Fd endpoint;
    if (SSL_accept(tls) == 1 && (endpoint = connect_endpoint(endpoint_port))) pump(tls, client.get(), endpoint.get());
    SSL_shutdown(tls);
    SSL_free(tls);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_tls_front CERT.pem KEY.pem ENDPOINT_PORT\n");
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, argv[1]) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, argv[2], SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    int endpoint_port = std::atoi(argv[3]);

    tw::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listener.get(), 64) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        std::perror("bench_tls_front: listen");
        return 1;
    }
    std::printf("%d\n", ntohs(addr.sin_port));
    std::fflush(stdout);

    // The connections end with the process: the benchmark stops it whole.
    std::thread([&] {
        for (;;) {
            int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) std::thread(serve, ctx, tw::Fd(fd), endpoint_port).detach();
        }
    }).detach();
    int signal_number;
    sigwait(&stop, &signal_number);
    std::_Exit(0);
}
