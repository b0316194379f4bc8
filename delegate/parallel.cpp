// The delegate_parallel tool: up to eight tasks, each scored on its own and
// run as its own child at the same time; one poll loop gathers all outputs
// until every child has ended or the wall clock runs out, then one report.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "delegate/delegate.hpp"

namespace tw::delegation {
namespace {

constexpr std::size_t kMostTasks = 8;
constexpr std::size_t kReasonChars = 159;
constexpr std::size_t kTaskChars = 255;
constexpr std::size_t kPiece = 4096;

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
        RunResult started = launch(slot.child, child_spawn(ctx, d, task, KeyFlag::NotForCli));
        if (started.runner_failed()) continue; // no pipe or no process: the task simply does not run
        slot.start_ms = now_ms();
        slot.delegate = choice.index;
        slot.score = choice.score;
        slot.reason = choice.reason.substr(0, kReasonChars);
        slot.task = std::string(task).substr(0, kTaskChars);
        if (started.failure == StartFailure::Program) {
            // Reported as a child that could not run its program.
            slot.done = true;
            slot.end_ms = slot.start_ms;
            slot.exit_code = started.exit_code();
        }
        slots.push_back(std::move(slot));
    }
}

// Step 5: gathers the children's output, dropping pieces that would take a
// task past the cap; the children still running when the wall clock runs
// out go, with whatever holds their output. False in that case.
bool wait_all(std::vector<TaskSlot> &slots, const ParallelLimits &limits) {
    std::vector<Child *> children;
    for (auto &s : slots) children.push_back(&s.child);
    RunAllLimits run_limits;
    run_limits.wall_ms = limits.wall_ms;
    run_limits.poll_ms = limits.poll_ms;
    run_limits.chunk = kPiece;
    run_limits.cap = {limits.cap, OutputCap::Piece::Drop, OutputCap::Then::ReadOn};
    DrainAllEnd end = run_all_to_end(
        children, run_limits, [&](std::size_t i, std::string_view piece) { slots[i].out.append(piece); },
        [&](std::size_t i, const RunResult &r) {
            slots[i].end_ms = now_ms();
            slots[i].exit_code = r.exit_code();
            slots[i].done = true;
        });
    return end != DrainAllEnd::WallClock; // after a failed poll the report follows as things are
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
    if (!wait_all(slots, limits)) append(out, "[parallel: timeout, killing the rest]\n");
    // Children that had not ended show in the report with exit -1.
    report(*ctx.cfg, slots, wall_start, out);
    return 0;
}

} // namespace tw::delegation
