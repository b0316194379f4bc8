// The compactor plugin's settings and loading, its transport, and /compact.
#include "compaction.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "flag_or_env.hpp"
#include "startup.hpp"
#include "translate.hpp"

namespace front {
namespace {

// Settles whether and when the conversation is compacted, loads the plugin that does it and runs
// it on request. choose_compaction fills the choice that load_compactor acts on, and
// offer_agent_transport gives the host a way to reach the model. compact_now and compactions_text
// then work through the host's command and counters, not the plugin directly.
constexpr const char *kOnVariable = "TARNWICK_COMPACT";
constexpr const char *kShareVariable = "TARNWICK_COMPACT_AT";
constexpr const char *kTransportName = "current";

// build/plugins/compact/compact.so beside build/tarnwick, and the same
// below lib/tarnwick once installed.
std::string plugin_path() {
    // readlink writes no terminating zero, so the string is built from the returned length.
    char self[512];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    std::string path(self, static_cast<std::size_t>(n));
    // The slash is kept: /opt/build/tarnwick gives /opt/build/plugins/compact/compact.so.
    return path.substr(0, path.rfind('/') + 1) + "plugins/compact/compact.so";
}

bool percentage(const std::string &text, unsigned &share) {
    // Three digits at most keep strtoul far from overflow, and the digit check refuses signs,
    // spaces and "80%". "080" passes as 80; "0" and "101" fail the range below.
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long n = std::strtoul(text.c_str(), nullptr, 10);
    if (n < 1 || n > 100) return false;
    share = static_cast<unsigned>(n);
    return true;
}

// ctx is the address of the agent's transport, looked at on each send, so a transport swapped in
// later is used without registering again.
int send_through_agent(void *ctx, const tw_conv *conv, tw_reply *reply, tw_buf *err) {
    const tw_transport *agent = static_cast<const tw_transport *>(ctx);
    return agent->send ? agent->send(agent->ctx, conv, reply, err) : -1;
}

} // namespace

bool choose_compaction(const Options &o, CompactionChoice &choice) {
    std::string where;
    // The flag wins over the variable, and an empty variable counts as unset, leaving the default
    // in choice.
    if (auto on = flag_or_env(o.compact, "--no-compact", kOnVariable, where)) {
        if (*on != "on" && *on != "off") {
            status(trf("status.compact", "%s: '%s' is neither on nor off", where.c_str(), on->c_str()));
            return false;
        }
        choice.on = *on == "on";
    }
    if (auto share = flag_or_env(o.compact_at, "--compact-at", kShareVariable, where)) {
        if (!percentage(*share, choice.share)) {
            status(trf("status.compact_at", "%s: '%s' is not a percentage from 1 to 100", where.c_str(),
                       share->c_str()));
            return false;
        }
    }
    return true;
}

void load_compactor(const CompactionChoice &choice, App &app) {
    // The variable is overwritten so that delegates, which inherit the environment, leave
    // compaction off too.
    if (!choice.on) {
        ::setenv(kOnVariable, "off", 1);
        return;
    }
    ::setenv(kShareVariable, std::to_string(choice.share).c_str(), 1);
    // The share is exported before the load because the plugin takes it from the environment.
    std::string path = plugin_path();
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        status(trf("status.no_compactor", "no compaction: the compactor plugin is not at %s", path.c_str()));
        return;
    }
    Buf err;
    if (tw_plugin_load(app.host, path.c_str(), err.get()) != 0) status(std::string(err.view()));
}

void offer_agent_transport(App &app) {
    // Points into app, so app must outlive the host's use of this transport.
    tw_transport current = {send_through_agent, nullptr, &app.agent.transport};
    tw_host_add_transport(app.host, kTransportName, current);
}

CompactionReport compact_now(App &app) {
    Buf ignored;
    // Run only to learn whether a compactor answers to the command; its output is dropped.
    if (tw_host_command(app.host, "compact", "", ignored.get()) != 0)
        return {false, tr("repl.compact_none", "no compactor is loaded (--no-compact leaves it out)")};
    uint64_t failures = 0, failures_after = 0;
    // tw_host_compact's result alone does not tell a failure from having nothing to do, so the
    // failure count is compared around it: 2 then 3 means failed, 2 then 2 means nothing to
    // compact, which is reported as ok.
    tw_host_compaction_stats(app.host, nullptr, &failures, nullptr);
    const std::size_t before = tw_conv_bytes(&app.conv);
    if (tw_host_compact(app.host, &app.conv, app.opts.max_bytes) > 0) {
        Buf err;
        // By now the conversation in memory is already compacted; a failed save reports the error
        // and does not undo that.
        if (app.agent.session && tw_session_save_conversation(&app.session, &app.conv, err.get()) != 0)
            return {false, std::string(err.view())};
        return {true, trf("repl.compacted", "compacted: ~%s -> ~%s bytes", std::to_string(before).c_str(),
                          std::to_string(tw_conv_bytes(&app.conv)).c_str())};
    }
    tw_host_compaction_stats(app.host, nullptr, &failures_after, nullptr);
    if (failures_after > failures)
        return {false, tr("repl.compact_failed", "compaction failed (no summary came back); the conversation is unchanged")};
    return {true, tr("repl.compact_nothing", "nothing to compact yet")};
}

std::string compactions_text(App &app) {
    uint64_t compactions = 0, failures = 0;
    tw_host_compaction_stats(app.host, &compactions, &failures, nullptr);
    const std::string count = std::to_string(compactions), failed = std::to_string(failures);
    Buf stats;
    uint64_t own = 0;
    std::size_t before = 0, after = 0;
    // Sizes are shown only when all three numbers parse and the first is above zero: "2 90000
    // 20000" gives ~90000 to ~20000, while "0 0 0" or no compactor falls through to the plain
    // counts.
    if (tw_host_command(app.host, "compact", "stats", stats.get()) == 0 &&
        std::sscanf(stats.c_str(), "%" SCNu64 " %zu %zu", &own, &before, &after) == 3 && own > 0)
        return trf("repl.status.compactions_sizes", "compactions: %s (failed: %s), the last from ~%s to ~%s bytes",
                   count.c_str(), failed.c_str(), std::to_string(before).c_str(), std::to_string(after).c_str());
    return trf("repl.status.compactions", "compactions: %s (failed: %s)", count.c_str(), failed.c_str());
}

} // namespace front
