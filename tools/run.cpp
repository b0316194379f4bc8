// The run tool: a command through /bin/sh -c, its standard output kept up to
// about 1 MiB, followed by a line saying how the command ended.
#include <cerrno>
#include <cstring>

#include "platform/boundary.hpp"
#include "platform/fail.hpp"
#include "platform/run.hpp"
#include "tools/arguments.hpp"
#include "tools/builtin.hpp"

namespace tw {
namespace {
constexpr std::size_t output_cap = 1048576;
constexpr std::size_t chunk_size = 4096;
} // namespace

int tool_run(const char *arguments, tw_buf *out, void *) {
    return guarded(-1, [&] {
        Arguments args(arguments);
        const char *command = args.text("command");
        if (args.refused(out)) return 0;
        if (!command || !*command) {
            append(out, "error: empty command");
            return 0;
        }

        SpawnOptions options;
        options.argv = {"/bin/sh", "-c", command};
        options.search_path = false;
        options.stdin_mode = ChildStdin::Inherit;
        options.stderr_mode = ChildStderr::Inherit;
        // No time limit: the tool waits as long as the command runs. Past the
        // cap the command loses its reader and usually ends with SIGPIPE,
        // which its status line then reports.
        RunLimits limits;
        limits.chunk = chunk_size;
        limits.cap = {output_cap, OutputCap::Piece::Over, OutputCap::Then::ClosePipe};
        bool append_failed = false;
        RunResult r = run_to_end(options, limits, [&](std::string_view piece) {
            append_failed = tw_buf_add(out, piece.data(), piece.size()) != 0;
            return !append_failed;
        });
        if (r.failure != StartFailure::None) {
            appendf(out, "error: popen: %s", std::strerror(r.start_errno));
            return 0;
        }
        if (append_failed) return -1;
        if (r.cut) append(out, "\n[output truncated at 1 MiB]");
        if (r.status < 0) appendf(out, "\n[exit status unknown: %s]", std::strerror(errno));
        else if (r.signal()) appendf(out, "\n[killed by signal %d]", r.signal());
        else appendf(out, "\n[exit status %d]", r.exit_code());
        return 0;
    });
}

} // namespace tw
