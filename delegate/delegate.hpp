// Delegation internals shared by the scoring, the single-task tool and the
// parallel tool: the process's delegation context, the choice of a delegate,
// the child's command line and environment, and the limits of a child run.
// The limits are parameters so that tests can pass short ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/run.hpp"
#include "platform/fail.hpp"
#include "platform/json.hpp"
#include "tarnwick.h"

namespace tw::delegation {

// A record's text field up to its NUL (or its whole size when unterminated).
template <std::size_t N>
std::string_view text_of(const char (&field)[N]) noexcept {
    std::size_t n = 0;
    while (n < N && field[n]) ++n;
    return {field, n};
}

// The delegates in use, never more than the table holds.
inline std::size_t delegate_count(const tw_config &cfg) noexcept {
    return cfg.n_delegates < TW_MAX_DELEGATES ? cfg.n_delegates : TW_MAX_DELEGATES;
}

// What both tools receive as user data.
struct Context {
    const tw_config *cfg = nullptr;
    char self[512] = {}; // the own executable, run again as each delegate
};

// The one context of the process, filled by tw_delegate_register.
Context &process_context() noexcept;

// A delegate never has more rights than the process that starts it: it
// changes files and runs commands only when this process does so without
// asking (the front-end sets cfg->autonomous from --autonomous). Otherwise
// nobody is there to ask on its behalf, and its changing tools are refused.
inline bool delegates_autonomous(const Context &ctx) noexcept { return ctx.cfg && ctx.cfg->autonomous == 1; }

// The outcome of scoring a task against the configured delegates.
struct Choice {
    int index = -1; // position in cfg->delegates; -1 when none scored above 0
    int score = 0;
    std::string reason; // at most 191 characters
};

Choice choose(const tw_config &cfg, std::string_view task, std::string_view tags);

// The cli plugin beside the own executable: "<dir>/plugins/cli/cli.so".
std::string plugin_path(std::string_view self);

// How the two tools differ in passing a key to a "cli" delegate: a single
// delegation also names the key variable with --api-key-env, a parallel one
// hands the key over only as CLAUDE_CODE_OAUTH_TOKEN.
enum class KeyFlag { Always, NotForCli };

// The child's argument vector and environment additions (never the
// caller's environment: credentials are set in the child only).
SpawnOptions child_spawn(const Context &ctx, const tw_delegate &d, std::string_view task,
                         KeyFlag key_flag);

struct SingleLimits {
    int silence_ms = 300000;     // the longest pause between two pieces of output
    std::size_t cap = 65536;     // output kept before the truncation marker
};

struct ParallelLimits {
    std::int64_t wall_ms = 300000; // from the end of the start phase to the last child
    int poll_ms = 1000;            // one poll at most this long while children are silent
    std::size_t cap = 65536;       // output kept per task
};

// Runs one delegate to its end: its output goes to out (cut at the cap with
// the truncation marker). False with the reason in failure when it could not
// be started, stayed silent too long or exited non-zero.
bool run_child(const Context &ctx, const tw_delegate &d, std::string_view task,
               const SingleLimits &limits, tw_buf *out, std::string &failure);

// The two tools' bodies with explicit limits.
int delegate_one(const Context &ctx, const char *arguments, tw_buf *out, const SingleLimits &limits);
int delegate_many(const Context &ctx, const char *arguments, tw_buf *out,
                  const ParallelLimits &limits);

// Single delegations in progress per delegate slot, shared by every thread.
bool claim_slot(std::size_t index, int max_parallel) noexcept;
void release_slot(std::size_t index) noexcept;
int slots_in_use(std::size_t index) noexcept;

} // namespace tw::delegation
