// The delegate_parallel tool: up to eight tasks, each scored on its own and
// run as its own child at the same time; one poll loop gathers all outputs
// until every child has ended or the wall clock runs out, then one report.
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "delegate/delegate.hpp"

namespace tw::delegation {
namespace {

constexpr std::size_t kMostTasks = 8;
constexpr std::size_t kReasonChars = 159;
constexpr std::size_t kTaskChars = 255;
constexpr std::size_t kPiece = 4096;
// While a child has closed its output but is not yet reaped, look again soon.
constexpr int kReapPollMs = 10;

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

struct TaskSlot {
    Child child;
    std::string out; // at most the cap
    int delegate = -1;
    int score = 0;
    std::string reason;
    std::string task;
    bool eof = false;
    bool done = false;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    int exit_code = -1;

    std::int64_t duration() const { return done && end_ms ? end_ms - start_ms : 0; }
};

// Step 3 of a call: scores and starts the tasks, appending skip notices.
void start_tasks(const Context &ctx, const mcp_json *tasks, tw_buf *out,
                 std::vector<TaskSlot> &slots) {
    const tw_config &cfg = *ctx.cfg;
    for (std::size_t i = 0; i < kMostTasks; ++i) {
        const mcp_json *element = mcp_array_at(tasks, i);
        if (!element) break;
        const char *task = mcp_arg_string(element, "task");
        const char *tags = mcp_arg_string(element, "tags");
        if (!task || !*task) continue;
        Choice choice = choose(cfg, task, tags ? tags : "");
        if (choice.index < 0) continue;
        const tw_delegate &d = cfg.delegates[choice.index];
        int limit = d.max_parallel < 1 ? 1 : d.max_parallel;
        int already = 0;
        for (const auto &s : slots) already += s.delegate == choice.index;
        if (already >= limit) {
            appendf(out, "[%.31s at max_parallel %d, task skipped]\n", d.id, d.max_parallel);
            continue;
        }
        TaskSlot slot;
        std::string failure;
        bool exec_failed = false;
        if (!start_child(slot.child, child_spawn(ctx, d, task, KeyFlag::NotForCli), d, failure,
                         exec_failed) &&
            !exec_failed)
            continue; // no pipe or no process: the task simply does not run
        slot.start_ms = now_ms();
        slot.delegate = choice.index;
        slot.score = choice.score;
        slot.reason = choice.reason.substr(0, kReasonChars);
        slot.task = std::string(task).substr(0, kTaskChars);
        if (exec_failed) {
            // Reported as a child that could not run its program.
            slot.done = true;
            slot.end_ms = slot.start_ms;
            slot.exit_code = 127;
        } else {
            int fd = slot.child.output_fd();
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        slots.push_back(std::move(slot));
    }
}

// Reads everything the child has written so far; pieces that would take the
// output past the cap are dropped whole.
void read_available(TaskSlot &s, std::size_t cap) {
    char piece[kPiece];
    for (;;) {
        ssize_t n = ::read(s.child.output_fd(), piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return; // nothing more for now
        if (n == 0) {
            s.eof = true;
            s.child.close_output();
            return;
        }
        if (s.out.size() + static_cast<std::size_t>(n) <= cap) s.out.append(piece, static_cast<std::size_t>(n));
    }
}

// Step 5: gathers the children's output. False when the wall clock ran out.
bool wait_all(std::vector<TaskSlot> &slots, const ParallelLimits &limits, std::int64_t wall_start) {
    std::size_t running = 0;
    for (const auto &s : slots) running += !s.done;
    std::vector<pollfd> fds;
    while (running > 0) {
        fds.clear();
        bool reaping = false;
        for (auto &s : slots) {
            if (s.done) continue;
            if (s.eof)
                reaping = true;
            else
                fds.push_back({s.child.output_fd(), POLLIN, 0});
        }
        if (fds.empty() && !reaping) return true;
        int timeout = reaping && kReapPollMs < limits.poll_ms ? kReapPollMs : limits.poll_ms;
        int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) return true; // the report follows as things are
        if (now_ms() - wall_start > limits.wall_ms) return false;
        if (ready <= 0 && !reaping) continue;
        for (auto &s : slots) {
            if (s.done) continue;
            if (!s.eof) read_available(s, limits.cap);
            int status = 0;
            if (s.child.try_wait(status)) {
                s.end_ms = now_ms();
                s.exit_code = exit_code_of(status);
                s.child.close_output();
                s.done = true;
                --running;
            }
        }
    }
    return true;
}

// The collected output without the child's own "tarnwick:" status lines.
void append_answer(tw_buf *out, std::string_view text) {
    while (!text.empty()) {
        std::size_t lf = text.find('\n');
        std::size_t n = lf == std::string_view::npos ? text.size() : lf + 1;
        std::string_view line = text.substr(0, n);
        if (line.rfind("tarnwick:", 0) != 0) append(out, line);
        text.remove_prefix(n);
    }
}

void report(const tw_config &cfg, std::vector<TaskSlot> &slots, std::int64_t wall_start, tw_buf *out) {
    appendf(out, "[parallel: %zu task(s), %ld ms wall]\n", slots.size(),
            static_cast<long>(now_ms() - wall_start));
    std::vector<int> order; // delegates in the order of their first task
    for (std::size_t i = 0; i < slots.size(); ++i) {
        TaskSlot &s = slots[i];
        const bool has_reason = !s.reason.empty();
        appendf(out, "\n## task %zu | model %.31s | score %d | %ld ms | exit %d | %zu B%s%s\n", i + 1,
                cfg.delegates[s.delegate].id, s.score, static_cast<long>(s.duration()), s.exit_code,
                s.out.size(), has_reason ? " | " : "", s.reason.c_str());
        appendf(out, "> %s\n\n", s.task.c_str());
        append_answer(out, s.out);
        std::string().swap(s.out);
        bool seen = false;
        for (int d : order) seen = seen || d == s.delegate;
        if (!seen) order.push_back(s.delegate);
    }
    append(out, "\n## summary\n");
    for (int d : order) {
        std::size_t count = 0;
        std::int64_t total = 0;
        for (const auto &s : slots)
            if (s.delegate == d) {
                ++count;
                total += s.duration();
            }
        appendf(out, "- %.31s: %zu task(s), %ld ms total\n", cfg.delegates[d].id, count,
                static_cast<long>(total));
    }
}

} // namespace

int delegate_many(const Context &ctx, const char *arguments, tw_buf *out,
                  const ParallelLimits &limits) {
    if (!ctx.cfg || delegate_count(*ctx.cfg) == 0) {
        append(out, "error: no delegate configured");
        return 0;
    }
    JsonTree json(arguments && arguments[0] == '{' ? mcp_parse(arguments) : nullptr);
    const mcp_json *tasks = json ? mcp_arg(json.get(), "tasks") : nullptr;
    if (!tasks) {
        append(out, "error: 'tasks' is required");
        return 0;
    }
    std::vector<TaskSlot> slots;
    slots.reserve(kMostTasks);
    start_tasks(ctx, tasks, out, slots);
    json.reset();
    if (slots.empty()) {
        append(out, "error: no task could be started");
        return 0;
    }
    const std::int64_t wall_start = now_ms();
    if (!wait_all(slots, limits, wall_start)) {
        append(out, "[parallel: timeout, killing the rest]\n");
        for (auto &s : slots) {
            if (s.done) continue;
            s.child.kill();
            s.child.close_output();
            s.child.wait();
        }
    }
    // Children still running after a failed poll are killed and reaped when
    // their slots go out of scope; the report shows them with exit -1.
    report(*ctx.cfg, slots, wall_start, out);
    return 0;
}

} // namespace tw::delegation
