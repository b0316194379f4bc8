// Slash commands provided as executable files in the commands directory:
// finding the directory, checking and listing scripts, running one under a
// silence limit and an output cap, and turning the result into a reply.
#include "host/cmdscript.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/wait.h>

#include "platform/boundary.hpp"
#include "platform/dir.hpp"
#include "platform/fail.hpp"
#include "platform/field.hpp"
#include "platform/owned_buf.hpp"
#include "platform/run.hpp"

namespace tw {
namespace {

constexpr std::size_t max_path = 699;

std::string script_path(std::string_view dir, std::string_view name) {
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path.append(dir).append("/").append(name);
    if (path.size() > max_path) path.resize(max_path);
    return path;
}

bool valid_name(std::string_view name) noexcept {
    if (name.empty() || name.find("..") != std::string_view::npos) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool executable(const std::string &path) noexcept { return ::access(path.c_str(), X_OK) == 0; }

const char *non_empty_env(const char *name) noexcept {
    const char *v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// A non-zero exit shows its status; an end by a signal (also the kill after
// the output cap) shows nothing.
void wait_status_line(tw_buf *out, int status) {
    if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) != 0)
        appendf(out, "[exit status %d]\n", WEXITSTATUS(status));
}

int run(const char *dir, const char *name, const char *args, tw_buf *out, tw_buf *err,
        const ScriptLimits &limits) {
    std::string path = script_path(dir, name);
    SpawnOptions options;
    options.argv = {path, args ? args : ""};
    options.search_path = false;
    options.stdin_mode = ChildStdin::Null;
    options.stderr_mode = ChildStderr::Merge;

    // The cap counts what out held before; output past it is dropped and the
    // script goes, with any background job of its that keeps the pipe.
    RunLimits run_limits;
    run_limits.silence_ms = limits.silence_ms;
    run_limits.cap.bytes = out->len < limits.output_cap ? limits.output_cap - out->len : 0;
    run_limits.cap.piece = OutputCap::Piece::Drop;
    run_limits.cap.then = OutputCap::Then::Kill;
    RunResult r = run_to_end(options, run_limits, [&](std::string_view piece) {
        return tw_buf_add(out, piece.data(), piece.size()) == 0;
    });
    if (r.runner_failed()) return fail(err, "%s: %s", name, r.runner_error().c_str());
    // posix_spawn reports a program that cannot be executed by failing; the
    // caller sees it as a forked child would show it: the reason on the
    // output and exit status 126.
    if (r.failure == StartFailure::Program) {
        appendf(out, "%s: %s\n", path.c_str(), std::strerror(r.start_errno));
        appendf(out, "[exit status %d]\n", 126);
        return 0;
    }
    if (r.end == DrainEnd::Silent) return fail(err, "/%s: timed out after %d s", name, limits.silence_ms / 1000);
    if (r.cut) append(out, "\n[command output truncated]\n");
    wait_status_line(out, r.status);
    return 0;
}

} // namespace

int run_script(const char *dir, const char *name, const char *args, tw_buf *out, tw_buf *err,
               const ScriptLimits &limits) {
    if (!dir || !name || !out || !err) return -1;
    return guarded(-1, err, "commands: out of memory", [&] { return run(dir, name, args, out, err, limits); });
}

int slash_script(const char *dir, const char *name, const char *args, tw_buf *out, const ScriptLimits &limits) {
    if (!out || !name) return -1;
    return guarded(-1, [&] {
        OwnedBuf output, error;
        if (tw_buf_init(output.get()) != 0 || tw_buf_init(error.get()) != 0) return -1;
        if (run_script(dir, name, args, output.get(), error.get(), limits) != 0)
            appendf(out, "error: %s", error->len ? error.c_str() : "failed");
        else if (output->len == 0)
            appendf(out, "Der Befehl /%s hat nichts ausgegeben.", name);
        else
            appendf(out, "Ausgabe von /%s%s%s:\n\n%s", name, args && *args ? " " : "", args ? args : "",
                    output.c_str());
        return 0;
    });
}

} // namespace tw

extern "C" TW_API int tw_cmdscript_dir(void *ctx, char *buf, size_t size) noexcept {
    (void)ctx;
    if (!buf || size == 0) return -1;
    if (const char *dir = tw::non_empty_env("TARNWICK_COMMANDS_DIR")) {
        tw::copy_field(buf, size, dir);
        return 0;
    }
    const char *home = tw::non_empty_env("HOME");
    if (!home) return -1;
    std::snprintf(buf, size, "%s/.tarnwick/commands", home);
    return 0;
}

extern "C" TW_API int tw_cmdscript_exists(const char *dir, const char *name) noexcept {
    if (!dir || !name || !tw::valid_name(name)) return 0;
    return tw::guarded(0, [&] { return tw::executable(tw::script_path(dir, name)) ? 1 : 0; });
}

extern "C" TW_API int tw_cmdscript_list(const char *dir, tw_buf *out) noexcept {
    if (!dir || !out) return 0;
    return tw::guarded(0, [&] {
        int listed = 0;
        tw::list_dir(dir, [&](std::string_view name) {
            if (name[0] != '.' && tw::executable(tw::script_path(dir, name))) {
                tw::appendf(out, "/%.*s ", static_cast<int>(name.size()), name.data());
                ++listed;
            }
            return true;
        });
        return listed;
    });
}

extern "C" TW_API int tw_cmdscript_run(const char *dir, const char *name, const char *args, tw_buf *out,
                                       tw_buf *err) noexcept {
    return tw::run_script(dir, name, args, out, err, tw::ScriptLimits{});
}

extern "C" TW_API int tw_slash_script(const char *dir, const char *name, const char *args, tw_buf *out) noexcept {
    return tw::slash_script(dir, name, args, out, tw::ScriptLimits{});
}
