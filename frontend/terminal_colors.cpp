// Finding the terminal's colour count from the environment (and terminfo
// through `tput colors` when TERM gives no hint), and colour escapes fitted
// to it.
#include "terminal_colors.hpp"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace front {
namespace {

bool env_has(const char *name, const char *word) {
    const char *v = std::getenv(name);
    return v && std::strstr(v, word);
}

// `tput colors` run as a child with its output on a pipe; owns the pipe and
// the child, which it reaps.
class TputColors {
  public:
    TputColors() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        read_fd_ = fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        char tput[] = "tput", colors[] = "colors";
        char *argv[] = {tput, colors, nullptr};
        if (posix_spawnp(&pid_, "tput", &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
    }
    ~TputColors() {
        if (read_fd_ >= 0) ::close(read_fd_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    TputColors(const TputColors &) = delete;
    TputColors &operator=(const TputColors &) = delete;

    // The number printed; nullopt when tput could not run or printed none
    // (as for a terminal terminfo does not know).
    std::optional<int> value() {
        if (pid_ <= 0) return std::nullopt;
        char text[32] = "";
        std::size_t len = 0;
        ssize_t n;
        while (len + 1 < sizeof text && (n = ::read(read_fd_, text + len, sizeof text - 1 - len)) != 0) {
            if (n < 0) return std::nullopt;
            len += static_cast<std::size_t>(n);
        }
        char *end = nullptr;
        long colors = std::strtol(text, &end, 10);
        if (end == text) return std::nullopt;
        return static_cast<int>(colors);
    }

  private:
    int read_fd_ = -1;
    pid_t pid_ = -1;
};

} // namespace

int terminal_colors() {
    const char *no_color = std::getenv("NO_COLOR");
    if ((no_color && *no_color) || !::isatty(STDOUT_FILENO)) return 0;
    if (env_has("COLORTERM", "truecolor") || env_has("COLORTERM", "24bit")) return 1 << 24;
    if (env_has("TERM", "256color")) return 256;
    if (env_has("TERM", "16color")) return 16;
    if (std::optional<int> colors = TputColors().value()) {
        if (*colors >= 256) return 256;
        if (*colors >= 16) return 16;
        return *colors >= 8 ? 8 : 0;
    }
    // A terminal terminfo does not know still gets the eight standard ones.
    const char *term = std::getenv("TERM");
    return term && *term && std::strcmp(term, "dumb") != 0 ? 8 : 0;
}

std::string color_escape(const tw_color &c, int colors, bool background) {
    std::string lead = background ? "\x1b[48;" : "\x1b[38;";
    if (colors > 256)
        return lead + "2;" + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" + std::to_string(c.b) +
               "m";
    int n = tw_color_rgb(c.r, c.g, c.b, static_cast<short>(colors));
    if (colors == 256) return lead + "5;" + std::to_string(n) + "m";
    int base = background ? 40 : 30;
    return "\x1b[" + std::to_string(n < 8 ? base + n : base + 60 + n - 8) + "m";
}

} // namespace front
