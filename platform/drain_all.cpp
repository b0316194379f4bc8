// Several children drained by one poll loop: every pipe is emptied on each
// pass so that no child blocks on a full pipe, and each child is reaped as
// soon as it ends.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/child.hpp"

namespace tw {
namespace {

// While a child has closed its output but is not yet reaped, look again soon.
constexpr int reap_poll_ms = 10;

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
        .count();
}

// Reads what the child has written so far; false once its output has ended.
bool read_available(Child &child, std::string &piece, const std::function<void(std::string_view)> &on_piece) {
    for (;;) {
        ssize_t n = ::read(child.output_fd(), piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return true; // nothing more for now
        if (n == 0) {
            child.close_output();
            return false;
        }
        on_piece(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    }
}

} // namespace

DrainAllEnd drain_all(std::vector<Child *> &children, const DrainAllLimits &limits,
                      const std::function<void(std::size_t, std::string_view)> &on_piece,
                      const std::function<void(std::size_t, int)> &on_exit) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t n = children.size();
    std::vector<bool> done(n);
    std::size_t running = 0;
    for (std::size_t i = 0; i < n; ++i) {
        done[i] = !children[i]->running();
        running += !done[i];
        int fd = children[i]->output_fd();
        if (!done[i] && fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    std::string piece(limits.chunk ? limits.chunk : 4096, '\0');
    std::vector<pollfd> fds;
    while (running > 0) {
        fds.clear();
        bool reaping = false;
        for (std::size_t i = 0; i < n; ++i) {
            if (done[i]) continue;
            if (children[i]->output_fd() < 0) reaping = true;
            else fds.push_back({children[i]->output_fd(), POLLIN, 0});
        }
        int timeout = reaping ? std::min(reap_poll_ms, limits.poll_ms) : limits.poll_ms;
        int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) return DrainAllEnd::Failed;
        if (limits.wall_ms >= 0 && elapsed_ms(start) > limits.wall_ms) return DrainAllEnd::WallClock;
        if (ready <= 0 && !reaping) continue;
        for (std::size_t i = 0; i < n; ++i) {
            if (done[i]) continue;
            Child &child = *children[i];
            if (child.output_fd() >= 0)
                read_available(child, piece, [&](std::string_view p) { on_piece(i, p); });
            int status = 0;
            if (child.try_wait(status)) {
                child.close_output();
                done[i] = true;
                --running;
                on_exit(i, status);
            }
        }
    }
    return DrainAllEnd::Done;
}

} // namespace tw
