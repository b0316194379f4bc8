// The compactor plugin: once the conversation passes a share of its byte
// budget (TARNWICK_COMPACT_AT percent, 80 unless set), the model is asked,
// through the transport the host names "current", for a summary of the older
// turns, which then takes their place. The system message and the most
// recent exchanges stay whole, and a tool call is never parted from its
// results. The command "compact" makes the next compaction happen whatever
// the size; "compact stats" answers "COUNT BEFORE AFTER": the compactions so
// far and the estimated size before and after the last one.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "tarnwick.h"

namespace {

constexpr unsigned kDefaultShare = 80;
constexpr const char *kShareVariable = "TARNWICK_COMPACT_AT";
constexpr const char *kTransport = "current";

constexpr const char *kInstructions =
    "You condense the earlier part of a working session so the work can go on without it. "
    "Write a summary that keeps: every file path involved; the decisions taken and why; each command "
    "run with its result (exit status, the output that mattered, errors); what was changed; and the tasks "
    "still open, with where they stand. Keep names, numbers and paths exact. Leave out greetings and "
    "anything no longer needed. Answer with the summary only.";
constexpr const char *kSummaryHeading = "Summary of the earlier conversation (compacted):\n";

struct State {
    tw_host *host = nullptr;
    unsigned share = kDefaultShare;
    bool forced = false; // the command asked for the next compaction
    uint64_t compactions = 0;
    std::size_t last_before = 0, last_after = 0;
};
State g_state;

bool is(const tw_msg &m, const char *role) { return std::strcmp(m.role, role) == 0; }

// About the bytes a message adds to a request; only used to place the cut.
std::size_t message_bytes(const tw_msg &m) {
    std::size_t n = 32 + std::strlen(m.role) + std::strlen(m.content);
    if (m.name) n += std::strlen(m.name);
    if (m.tool_call_id) n += std::strlen(m.tool_call_id);
    if (m.tool_calls) n += std::strlen(m.tool_calls);
    return n;
}

// Where the kept part starts: the earliest start of an exchange (a user
// message) whose exchanges until the end fit in keep bytes; else the
// earliest message that fits and is not a tool result (so no call is
// parted from its results); else the latest such message. 0 when there is
// nothing older than the last message to summarise.
std::size_t cut_at(const tw_conv &conv, std::size_t first, std::size_t keep) {
    std::size_t any_fit = 0, latest = 0, user_fit = 0, suffix = 0;
    for (std::size_t k = conv.count; k-- > first + 1;) {
        const tw_msg &m = conv.messages[k];
        suffix += message_bytes(m);
        if (is(m, "tool")) continue;
        if (!latest) latest = k;
        if (suffix > keep) continue;
        any_fit = k;
        if (is(m, "user")) user_fit = k;
    }
    if (user_fit) return user_fit;
    return any_fit ? any_fit : latest;
}

// The older messages as one text for the summariser.
std::string rendered(const tw_conv &conv, std::size_t from, std::size_t to) {
    std::string text = "The earlier part of the session:\n\n";
    for (std::size_t i = from; i < to; ++i) {
        const tw_msg &m = conv.messages[i];
        text += "[";
        text += m.role;
        if (m.name) text += std::string(" ") + m.name;
        text += "]\n";
        text += m.content;
        if (m.tool_calls) text += std::string("\n(tool calls: ") + m.tool_calls + ")";
        text += "\n\n";
    }
    return text + "Write the summary now.";
}

// The summary the model writes of messages [from, to); empty when the
// request failed or came back without text.
std::string summary_of(const tw_conv &conv, std::size_t from, std::size_t to) {
    const tw_transport *t = tw_host_transport(g_state.host, kTransport);
    if (!t || !t->send) return "";
    tw_conv request{};
    tw_reply reply{};
    tw_buf err{};
    std::string summary;
    if (tw_buf_init(&err) == 0 && tw_conv_push(&request, "system", nullptr, kInstructions) == 0 &&
        tw_conv_push(&request, "user", nullptr, rendered(conv, from, to).c_str()) == 0 &&
        t->send(t->ctx, &request, &reply, &err) == 0 && reply.status >= 200 && reply.status <= 299 && reply.text)
        summary = reply.text;
    tw_reply_free(&reply);
    tw_conv_free(&request);
    tw_buf_free(&err);
    if (summary.find_first_not_of(" \t\r\n") == std::string::npos) return "";
    return summary;
}

// conv with messages [first, cut) replaced by one summary message. false
// (conv untouched) when memory ran out.
bool replace(tw_conv &conv, std::size_t first, std::size_t cut, const std::string &summary) {
    tw_conv fresh{};
    bool ok = true;
    for (std::size_t i = 0; ok && i < first; ++i) ok = tw_conv_add(&fresh, &conv.messages[i]) == 0;
    ok = ok && tw_conv_push(&fresh, "system", nullptr, (kSummaryHeading + summary).c_str()) == 0;
    for (std::size_t i = cut; ok && i < conv.count; ++i) ok = tw_conv_add(&fresh, &conv.messages[i]) == 0;
    if (ok) std::swap(conv, fresh);
    tw_conv_free(&fresh);
    return ok;
}

int compact(tw_host *, tw_conv *conv, size_t budget, uint32_t) {
    const bool forced = g_state.forced;
    g_state.forced = false;
    if (!conv || (!forced && budget == 0)) return 0;
    try {
        const std::size_t before = tw_conv_bytes(conv);
        const std::size_t threshold = budget ? budget / 100 * g_state.share + budget % 100 * g_state.share / 100 : before;
        if (!forced && before <= threshold) return 0;
        const std::size_t first = conv->count > 0 && is(conv->messages[0], "system") ? 1 : 0;
        const std::size_t cut = cut_at(*conv, first, (threshold < before ? threshold : before) / 2);
        if (cut == 0) return 0;
        std::string summary = summary_of(*conv, first, cut);
        if (summary.empty() || !replace(*conv, first, cut, summary)) return -1;
        ++g_state.compactions;
        g_state.last_before = before;
        g_state.last_after = tw_conv_bytes(conv);
        return 1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int compact_command(tw_host *, const char *args, tw_buf *out, void *) {
    if (std::strcmp(args, "stats") == 0)
        return tw_buf_printf(out, "%" PRIu64 " %zu %zu", g_state.compactions, g_state.last_before,
                             g_state.last_after) < 0 ? -1 : 0;
    if (*args) return -1;
    g_state.forced = true;
    return 0;
}

// The share from the environment: a whole percentage from 1 to 100.
bool read_share(unsigned &share) {
    const char *text = std::getenv(kShareVariable);
    share = kDefaultShare;
    if (!text || !*text) return true;
    if (std::string_view(text).find_first_not_of("0123456789") != std::string_view::npos) return false;
    errno = 0;
    unsigned long n = std::strtoul(text, nullptr, 10);
    if (errno == ERANGE || n < 1 || n > 100) return false;
    share = static_cast<unsigned>(n);
    return true;
}

const tw_compactor kCompactor = {"compact", compact};

int compact_init(tw_host *host) {
    g_state = State{};
    g_state.host = host;
    if (!read_share(g_state.share)) return -1;
    if (tw_host_add_compactor(host, &kCompactor) != 0) return -1;
    return tw_host_add_command(host, "compact", compact_command, nullptr);
}

const tw_plugin_desc kDescriptor = {TW_PLUGIN_ABI, "compact",
                                    "summarises the older turns when the conversation nears its budget",
                                    compact_init};

} // namespace

extern "C" __attribute__((visibility("default"))) const tw_plugin_desc *tw_plugin_describe(void) {
    return &kDescriptor;
}
