// The run tool: a command through /bin/sh -c, its standard output kept up to
// about 1 MiB, followed by a line saying how the command ended.
#include <cerrno>
#include <cstring>
#include <sys/wait.h>

#include "platform/boundary.hpp"
#include "platform/child.hpp"
#include "tools/builtin.hpp"

namespace tw {
namespace {
constexpr std::size_t output_cap = 1048576;
constexpr std::size_t chunk_size = 4096;
} // namespace

int tool_run(const char *arguments, tw_buf *out, void *) {
    return guarded(-1, [&] {
        OwnedBuf command_s;
        if (!set_up(command_s)) return -1;
        const char *command = arg_text(arguments, "command", command_s.get());
        if (!command || !*command) return tw_buf_puts(out, "error: empty command");

        SpawnOptions options;
        options.argv = {"/bin/sh", "-c", command};
        options.search_path = false;
        options.stdin_mode = ChildStdin::Inherit;
        options.stderr_mode = ChildStderr::Inherit;
        Child child;
        std::string error;
        if (!child.start(options, error)) return tw_buf_printf(out, "error: popen: %s", std::strerror(errno));

        // No time limit: the tool waits as long as the command runs.
        std::size_t kept = 0;
        bool append_failed = false;
        DrainLimits limits;
        limits.chunk = chunk_size;
        drain(child, limits, [&](std::string_view piece) {
            if (kept > output_cap) {
                tw_buf_puts(out, "\n[output truncated at 1 MiB]");
                return false;
            }
            if (tw_buf_add(out, piece.data(), piece.size()) != 0) {
                append_failed = true;
                return false;
            }
            kept += piece.size();
            return true;
        });
        // A command still writing after the cap loses its reader and usually
        // ends with SIGPIPE, which its status line then reports.
        child.close_output();
        int status = child.wait();
        if (append_failed) return -1;
        if (status < 0) return tw_buf_printf(out, "\n[exit status unknown: %s]", std::strerror(errno));
        if (WIFSIGNALED(status)) return tw_buf_printf(out, "\n[killed by signal %d]", WTERMSIG(status));
        return tw_buf_printf(out, "\n[exit status %d]", WEXITSTATUS(status));
    });
}

} // namespace tw
