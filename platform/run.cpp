// Children run to their ends: start, read under limits, end, reap, report.
#include "platform/run.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/wait.h>

namespace tw {
namespace {

// Applies the cap to each piece before the sink sees it.
class CappedSink {
  public:
    CappedSink(const OutputCap &cap, const OutputSink &sink) : cap_(cap), sink_(sink) {}

    // False once reading should stop.
    bool take(std::string_view piece) {
        if (kept_ > cap_.bytes || piece.size() > cap_.bytes - kept_) {
            bool over = cap_.piece == OutputCap::Piece::Over && kept_ <= cap_.bytes;
            if (!over) {
                cut_ = true;
                if (cap_.piece == OutputCap::Piece::Cut && kept_ < cap_.bytes && !pass(piece.substr(0, cap_.bytes - kept_)))
                    return false;
                return cap_.then == OutputCap::Then::ReadOn;
            }
        }
        return pass(piece);
    }
    bool cut() const noexcept { return cut_; }

  private:
    bool pass(std::string_view piece) {
        kept_ += piece.size();
        return sink_(piece);
    }

    const OutputCap &cap_;
    const OutputSink &sink_;
    std::size_t kept_ = 0;
    bool cut_ = false;
};

// Ends a child whose reading stopped with end: one that gave out (silence,
// wall clock, cancel, a failed pipe) or that the cap says must go is killed
// together with what holds its output; otherwise it loses its reader and is
// left to end. Then it is reaped.
int finish(Child &child, DrainEnd end, bool kill) {
    if (kill || (end != DrainEnd::Eof && end != DrainEnd::Capped)) child.kill_with_holders();
    child.close_output();
    return child.wait();
}

} // namespace

std::string RunResult::runner_error() const {
    return std::string(failure == StartFailure::Pipe ? "pipe: " : "fork: ") + std::strerror(start_errno);
}

int RunResult::signal() const noexcept { return status >= 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

RunResult launch(Child &child, const SpawnOptions &options) {
    RunResult r;
    if (child.start(options, r.start_error)) return r;
    r.start_errno = errno;
    r.failure = child.start_failure();
    if (r.failure == StartFailure::Program) r.status = W_EXITCODE(127, 0);
    return r;
}

RunResult run_to_end(const SpawnOptions &options, const RunLimits &limits, const OutputSink &sink) {
    using clock = std::chrono::steady_clock;
    const auto started = clock::now();
    Child child;
    RunResult r = launch(child, options);
    if (r.failure != StartFailure::None) return r;
    if (limits.once_started) limits.once_started();
    DrainLimits drain_limits;
    drain_limits.silence_ms = limits.silence_ms;
    drain_limits.wall_ms = limits.wall_ms;
    drain_limits.chunk = limits.chunk;
    drain_limits.cancelled = limits.cancelled;
    drain_limits.cancel_poll_ms = limits.cancel_poll_ms;
    drain_limits.exit_grace_ms = limits.exit_grace_ms;
    CappedSink capped(limits.cap, sink);
    r.end = drain(child, drain_limits, [&](std::string_view piece) { return capped.take(piece); });
    r.cut = capped.cut();
    if (r.end == DrainEnd::Capped && limits.exit_grace_ms >= 0 && limits.cap.then != OutputCap::Then::Kill) {
        // The child lost its reader; its end is still waited for under the
        // limits, what is left of the wall clock included.
        child.close_output();
        if (drain_limits.wall_ms >= 0) {
            auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started).count();
            drain_limits.wall_ms = std::max<std::int64_t>(0, drain_limits.wall_ms - spent);
        }
        DrainEnd after = drain(child, drain_limits, [](std::string_view) { return true; });
        if (after != DrainEnd::Eof) r.end = after;
    }
    r.status = finish(child, r.end, r.end == DrainEnd::Capped && limits.cap.then == OutputCap::Then::Kill);
    return r;
}

DrainAllEnd run_all_to_end(std::vector<Child *> &children, const RunAllLimits &limits,
                           const std::function<void(std::size_t, std::string_view)> &on_piece,
                           const std::function<void(std::size_t, const RunResult &)> &on_end) {
    DrainAllLimits drain_limits;
    drain_limits.wall_ms = limits.wall_ms;
    drain_limits.poll_ms = limits.poll_ms;
    drain_limits.chunk = limits.chunk;
    std::vector<OutputSink> sinks;
    std::vector<CappedSink> capped;
    sinks.reserve(children.size());
    capped.reserve(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
        sinks.emplace_back([&on_piece, i](std::string_view piece) {
            on_piece(i, piece);
            return true;
        });
        capped.emplace_back(limits.cap, sinks.back());
    }
    DrainAllEnd end = drain_all(
        children, drain_limits, [&](std::size_t i, std::string_view piece) { capped[i].take(piece); },
        [&](std::size_t i, int status) {
            RunResult r;
            r.status = status;
            r.cut = capped[i].cut();
            on_end(i, r);
        });
    for (Child *child : children)
        if (child->running()) finish(*child, DrainEnd::WallClock, true);
    return end;
}

} // namespace tw
