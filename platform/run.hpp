// Running children to their ends: the one policy around platform/child.hpp
// that every caller shares. A run starts the child, reads its output under
// the limits (silence, wall clock, output cap, cancel), ends it the way the
// limit that stopped it calls for, reaps it, and hands back one record of
// how it all went. Callers keep only their own messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child.hpp"

namespace tw {

// The most output a run keeps, and what happens when a piece would go past it.
struct OutputCap {
    enum class Piece {
        Cut,  // the piece is cut so that the output ends exactly at the cap
        Drop, // the piece is dropped whole
        Over, // the piece is kept whole; the next one finds the cap passed
    };
    enum class Then {
        ClosePipe, // reading stops; the child loses its reader and is left to end
        Kill,      // reading stops; the child goes, with whatever still holds its output
        ReadOn,    // reading goes on so the child never blocks; later pieces that fit are kept
    };
    std::size_t bytes = std::numeric_limits<std::size_t>::max();
    Piece piece = Piece::Cut;
    Then then = Then::ClosePipe;
};

struct RunLimits {
    int silence_ms = -1;       // the longest pause between two pieces; -1: none
    std::int64_t wall_ms = -1; // the longest whole run; -1: none
    OutputCap cap;             // also how a sink that refuses a piece ends the child
    std::function<bool()> cancelled;
    int cancel_poll_ms = 50;
    std::size_t chunk = 4096;
    // -1: the run ends with the child's output. Otherwise it ends with the
    // child itself: what the child left running gets this long after the
    // child ended before it is killed for still holding the output, and a
    // child whose reader went at the cap is waited for under the limits.
    int exit_grace_ms = -1;
    // Runs once the child has started, before its output is read: work that
    // can wait while the child runs.
    std::function<void()> once_started;
};

// How one run went.
struct RunResult {
    StartFailure failure = StartFailure::None; // the stage of the start that failed
    int start_errno = 0;
    std::string start_error; // "<call>: <reason>" when the start failed
    DrainEnd end = DrainEnd::Eof;
    bool cut = false;        // some output was left out at the cap
    // The wait status, -1 when none could be had. A program that could not
    // be run (missing, not executable) ends as a forked child reports it:
    // exit status 127.
    int status = -1;

    // No pipe or no process could be made: nothing ran at all.
    bool runner_failed() const noexcept {
        return failure == StartFailure::Pipe || failure == StartFailure::Process;
    }
    // "pipe: <reason>" or "fork: <reason>", in the words of a fork-and-exec runner.
    std::string runner_error() const;
    int exit_code() const noexcept { return exit_code_of(status); }
    // The signal that ended the child, 0 when none did.
    int signal() const noexcept;
};

// Receives each piece of output that the cap lets through; false stops
// reading (the caller cannot take more), ending the child as cap.then says
// (ReadOn counts as ClosePipe there).
using OutputSink = std::function<bool(std::string_view)>;

// Starts child with options. The result tells whether and where the start
// failed; a program that could not be run leaves the result with status 127.
RunResult launch(Child &child, const SpawnOptions &options);

// Starts a child, reads all its output into sink under limits, ends and
// reaps it. A child that goes silent, passes the wall clock, is cancelled or
// whose pipe fails is killed together with whatever holds its output (its
// whole process group when it has one), and so is what a child that ended
// left holding its output past exit_grace_ms.
RunResult run_to_end(const SpawnOptions &options, const RunLimits &limits, const OutputSink &sink);

struct RunAllLimits {
    std::int64_t wall_ms = -1; // for the whole set; -1: none
    int poll_ms = 1000;        // the longest single wait while all are silent
    std::size_t chunk = 4096;
    OutputCap cap;             // per child; its pieces rule applies, and reading always goes on
};

// Reads several started children at once until each has ended: on_piece(i,
// piece) gets what child i's cap lets through, on_end(i, result) reports its
// end once it is reaped. Children not running at the start are skipped. Those still
// running when the wall clock runs out (or the poll fails) are killed with
// their holders and reaped without a report.
DrainAllEnd run_all_to_end(std::vector<Child *> &children, const RunAllLimits &limits,
                           const std::function<void(std::size_t, std::string_view)> &on_piece,
                           const std::function<void(std::size_t, const RunResult &)> &on_end);

} // namespace tw
