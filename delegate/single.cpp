// The delegate tool: hands one task to the best-scoring delegate, runs it as
// a child of the own executable and returns the child's output. Also the
// registration of both delegation tools and the per-delegate busy counts.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

#include "core/secrets.hpp"
#include "delegate/approval.hpp"
#include "delegate/delegate.hpp"
#include "platform/boundary.hpp"
#include "platform/field.hpp"

namespace tw::delegation {
namespace {

constexpr const char *kTruncated = "\n[delegate output truncated]\n";

// Single delegations in progress, per delegate slot, for every thread.
std::atomic<int> g_running[TW_MAX_DELEGATES];

// The task and tags of a call: a JSON object, or a plain text that is the task.
struct Request {
    JsonTree json;
    std::string_view task;
    std::string_view tags;
};

bool read_request(const char *arguments, Request &r) {
    if (!arguments || !*arguments) return false;
    if (arguments[0] != '{') {
        r.task = arguments;
        return true;
    }
    r.json.reset(mcp_parse(arguments));
    if (!r.json) return false;
    const char *task = mcp_arg_string(r.json.get(), "task");
    const char *tags = mcp_arg_string(r.json.get(), "tags");
    if (!task || !*task) return false;
    r.task = task;
    if (tags) r.tags = tags;
    return true;
}

// Gives a claimed slot back on every way out.
struct SlotClaim {
    std::size_t index;
    ~SlotClaim() { release_slot(index); }
};

int tool_delegate(const char *arguments, tw_buf *out, void *context) {
    return guarded(-1, [&] {
        return delegate_one(*static_cast<Context *>(context), arguments, out, SingleLimits{});
    });
}

int tool_delegate_parallel(const char *arguments, tw_buf *out, void *context) {
    return guarded(-1, [&] {
        return delegate_many(*static_cast<Context *>(context), arguments, out, ParallelLimits{});
    });
}

} // namespace

const char *approval_note(const tw_tool &tool) noexcept {
    if (tool.handler != tool_delegate && tool.handler != tool_delegate_parallel) return nullptr;
    if (tool.user_data && delegates_autonomous(*static_cast<const Context *>(tool.user_data)))
        return "note: delegates run with --autonomous: they may change files and run commands without asking";
    return "note: delegates may read files but not change them or run commands; that needs tarnwick --autonomous";
}

Context &process_context() noexcept {
    static Context context;
    return context;
}

bool claim_slot(std::size_t index, int max_parallel) noexcept {
    if (index >= TW_MAX_DELEGATES) return false;
    int limit = max_parallel < 1 ? 1 : max_parallel;
    int now = g_running[index].load();
    while (now < limit)
        if (g_running[index].compare_exchange_weak(now, now + 1)) return true;
    return false;
}

void release_slot(std::size_t index) noexcept {
    if (index >= TW_MAX_DELEGATES) return;
    int now = g_running[index].load();
    while (now > 0 && !g_running[index].compare_exchange_weak(now, now - 1)) {
    }
}

int slots_in_use(std::size_t index) noexcept {
    return index < TW_MAX_DELEGATES ? g_running[index].load() : 0;
}

bool run_child(const Context &ctx, const tw_delegate &d, std::string_view task,
               const SingleLimits &limits, tw_buf *out, std::string &failure) {
    // Past the cap the child loses its reader and may end by the closed
    // pipe: that run still counts.
    RunLimits run_limits;
    run_limits.silence_ms = limits.silence_ms;
    run_limits.cap.bytes = limits.cap;
    std::string collected;
    RunResult r = run_to_end(child_spawn(ctx, d, task, KeyFlag::Always), run_limits, [&](std::string_view piece) {
        collected.append(piece);
        return true;
    });
    char text[128];
    if (r.runner_failed()) {
        failure = "delegate: " + r.runner_error();
        return false;
    }
    // Whatever the delegate started that still wrote to its output (its
    // curl, a command of its run tool) went with it.
    if (r.end == DrainEnd::Silent) {
        std::snprintf(text, sizeof text, "delegate: '%.31s' timed out", d.id);
        failure = text;
        return false;
    }
    if (!r.cut && r.exit_code() > 0) {
        std::snprintf(text, sizeof text, "delegate: '%.31s' exited %d", d.id, r.exit_code());
        failure = text;
        return false;
    }
    // A child killed before it finished has not answered, whatever it wrote
    // so far.
    if (!r.cut && r.signal()) {
        std::snprintf(text, sizeof text, "delegate: '%.31s' killed by signal %d", d.id, r.signal());
        failure = text;
        return false;
    }
    append(out, collected);
    if (r.cut) append(out, kTruncated);
    return true;
}

int delegate_one(const Context &ctx, const char *arguments, tw_buf *out, const SingleLimits &limits) {
    Request request;
    if (!read_request(arguments, request)) {
        append(out, "error: 'task' is required");
        return 0;
    }
    if (!ctx.cfg || delegate_count(*ctx.cfg) == 0) {
        append(out, "error: no delegate configured (add a 'delegate = ...' line to the config)");
        return 0;
    }
    Choice choice = choose(*ctx.cfg, request.task, request.tags);
    if (choice.index < 0) {
        append(out, "error: no delegate matches this task");
        return 0;
    }
    const tw_delegate &d = ctx.cfg->delegates[choice.index];
    const bool has_reason = !choice.reason.empty();
    appendf(out, "[delegate %.31s, score %d, prio %d%s%s]\n", d.id, choice.score, d.prio,
            has_reason ? ": " : "", choice.reason.c_str());
    if (!claim_slot(static_cast<std::size_t>(choice.index), d.max_parallel)) {
        appendf(out, "error: delegate '%.31s' is busy (max_parallel %d)\n", d.id, d.max_parallel);
        return 0;
    }
    SlotClaim claim{static_cast<std::size_t>(choice.index)};
    std::string failure;
    if (!run_child(ctx, d, request.task, limits, out, failure))
        appendf(out, "error: %s\n", failure.c_str());
    return 0;
}

} // namespace tw::delegation

namespace {

constexpr const char *kDelegateDescription =
    "Hand a task to another configured model and return its answer. Use it for work another "
    "model does better or cheaper.";
constexpr const char *kDelegateSchema =
    "{\"type\":\"object\",\"properties\":{\"task\":{\"type\":\"string\",\"description\":\"what to "
    "do, self-contained\"},\"tags\":{\"type\":\"string\",\"description\":\"what kind of work, e.g. "
    "code or chat\"}},\"required\":[\"task\"]}";
constexpr const char *kParallelDescription =
    "Hand several tasks to different models at the same time and collect the answers.";
constexpr const char *kParallelSchema =
    "{\"type\":\"object\",\"properties\":{\"tasks\":{\"type\":\"array\",\"items\":{\"type\":"
    "\"object\",\"properties\":{\"task\":{\"type\":\"string\"},\"tags\":{\"type\":\"string\"}},"
    "\"required\":[\"task\"]}}},\"required\":[\"tasks\"]}";

// The target of /proc/self/exe, or the bare name when it cannot be read.
void find_self(char (&self)[512]) {
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        tw::copy_field(self, "tarnwick");
        return;
    }
    self[n] = '\0';
}

} // namespace

extern "C" TW_API int tw_delegate_register(tw_registry *registry, const tw_config *cfg) noexcept {
    if (!registry) return -1;
    auto &ctx = tw::delegation::process_context();
    ctx.cfg = cfg;
    if (cfg) tw::guarded_void([&] { tw::remember_config_secrets(*cfg); });
    find_self(ctx.self);
    tw_tool delegate = {"delegate", kDelegateDescription, kDelegateSchema, TW_TOOL_DESTRUCTIVE,
                        tw::delegation::tool_delegate, &ctx};
    tw_tool parallel = {"delegate_parallel", kParallelDescription, kParallelSchema,
                        TW_TOOL_DESTRUCTIVE, tw::delegation::tool_delegate_parallel, &ctx};
    if (tw_registry_add(registry, delegate) != 0) return -1;
    return tw_registry_add(registry, parallel);
}
