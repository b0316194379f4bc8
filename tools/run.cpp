// The run tool: a command through /bin/sh -c in a process group of its own,
// its standard output and error kept up to about 1 MiB, followed by a line
// saying how the command ended. The call returns when the shell ends: what
// it left running that still holds the output is killed after a short
// grace, and a time limit ends the whole group.
#include <cerrno>
#include <cstring>

#include "platform/boundary.hpp"
#include "platform/cancel.hpp"
#include "platform/fail.hpp"
#include "platform/run.hpp"
#include "platform/stop_signal.hpp"
#include "tools/arguments.hpp"
#include "tools/builtin.hpp"
#include "tools/run.hpp"
#include "tools/sandbox.hpp"
#include "tools/shadow.hpp"

namespace tw {
namespace {

constexpr std::size_t output_cap = 1048576;
constexpr std::size_t chunk_size = 4096;
constexpr double most_seconds = 600;

double seconds(std::int64_t ms) { return static_cast<double>(ms) / 1000.0; }

// The time limit in milliseconds from the "timeout" argument; -1 when it is
// not a number of seconds from 1 to most_seconds.
std::int64_t time_limit(const Arguments &args, const CommandLimits &limits) {
    const mcp_json *timeout = args.member("timeout");
    if (!timeout) return limits.default_ms;
    if (timeout->kind != MCP_NUMBER || !(timeout->number >= 1 && timeout->number <= most_seconds)) return -1;
    return static_cast<std::int64_t>(timeout->number * 1000);
}

// The note for an ending that was not the command's own.
void note_ending(tw_buf *out, DrainEnd end, std::int64_t limit_ms, const CommandLimits &limits) {
    switch (end) {
    case DrainEnd::WallClock: appendf(out, "\n[stopped at the time limit of %g s]", seconds(limit_ms)); break;
    case DrainEnd::Held:
        appendf(out,
                "\n[the command ended, but processes it left running still held its output after %g s and were "
                "killed]",
                seconds(limits.holder_grace_ms));
        break;
    case DrainEnd::Cancelled: append(out, "\n[cancelled]"); break;
    case DrainEnd::Failed: append(out, "\n[reading its output failed]"); break;
    case DrainEnd::Eof:
    case DrainEnd::Capped:
    case DrainEnd::Silent: break;
    }
}

} // namespace

int run_command(const char *arguments, tw_buf *out, const CommandLimits &limits) {
    return guarded(-1, [&] {
        Arguments args(arguments);
        const char *command = args.text("command");
        if (args.refused(out)) return 0;
        if (!command || !*command) {
            append(out, "error: empty command");
            return 0;
        }
        const std::int64_t limit_ms = time_limit(args, limits);
        if (limit_ms < 0) {
            appendf(out, "error: 'timeout' must be a number of seconds from 1 to %g", most_seconds);
            return 0;
        }

        SpawnOptions options;
        options.argv = {"/bin/sh", "-c", command};
        options.search_path = false;
        // Its own group lets one kill end all it started; off the terminal's
        // foreground group it must not read the terminal, and it must never
        // read what a server's client sends on standard input.
        options.own_process_group = true;
        options.stdin_mode = ChildStdin::Null;
        options.stderr_mode = ChildStderr::Merge;
        SandboxRules rules;
        if (!confine(limits.sandbox, options, rules, out)) return 0;
        const std::size_t output_from = out->len;
        // Past the cap the command loses its reader and usually ends with
        // SIGPIPE, which its status line then reports.
        RunLimits run_limits;
        run_limits.chunk = chunk_size;
        run_limits.cap = {output_cap, OutputCap::Piece::Over, OutputCap::Then::ClosePipe};
        run_limits.wall_ms = limit_ms;
        run_limits.exit_grace_ms = limits.holder_grace_ms;
        // Off the foreground group Ctrl-C no longer reaches the command
        // itself: the operator's cancel ends it, and so does a stop request
        // to a gateway.
        run_limits.cancelled = [] { return cancel_requested() || process_stop_requested(); };
        RunResult r = run_to_end(options, run_limits, [&](std::string_view piece) {
            append_bytes(out, piece);
            return true;
        });
        if (r.failure != StartFailure::None) {
            appendf(out, "error: popen: %s", std::strerror(r.start_errno));
            return 0;
        }
        note_refusal(limits.sandbox, r.status < 0 || r.signal() ? -1 : r.exit_code(), out, output_from);
        if (r.cut) append(out, "\n[output truncated at 1 MiB]");
        note_ending(out, r.end, limit_ms, limits);
        if (r.status < 0) appendf(out, "\n[exit status unknown: %s]", std::strerror(errno));
        else if (r.signal()) appendf(out, "\n[killed by signal %d]", r.signal());
        else appendf(out, "\n[exit status %d]", r.exit_code());
        return 0;
    });
}

int tool_run(const char *arguments, tw_buf *out, void *sandbox) {
    return guarded(-1, [&] {
        CommandLimits limits;
        limits.sandbox = static_cast<const tw_sandbox *>(sandbox);
        std::string note;
        std::optional<RunSnapshot> before = snapshot_before_run(note);
        int result = run_command(arguments, out, limits);
        record_run_changes(before, note, out);
        return result;
    });
}

} // namespace tw
