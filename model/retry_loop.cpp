// Trying a model request again: the attempts, the pause between two of
// them and the status line that announces it. The pause watches the cancel
// flag, so Ctrl-C ends a turn that is only waiting for its next try at once.
#include "model/retry.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/cancel.hpp"
#include "platform/fail.hpp"
#include "platform/owned_buf.hpp"
#include "platform/visible.hpp"

namespace tw::model {
namespace {

// How often a pause looks at the cancel flag, which a signal handler
// raises and nothing can block on.
constexpr std::int64_t cancel_look_ms = 20;

// Two separate atomics, so their order matters: set_notice_sink stores the context before the
// sink, and tell loads the sink before the context. A null sink means standard error.
std::atomic<NoticeSink> notice_sink{nullptr};
std::atomic<void *> notice_ctx{nullptr};

void tell(const std::string &line) {
    tw_logf("retry", "%s", line.c_str());
    if (NoticeSink sink = notice_sink.load()) return sink(notice_ctx.load(), line.c_str());
    // Only this copy passes through visible; the log and a sink get the line as it was built.
    std::fprintf(stderr, "tarnwick: %s\n", visible(line, LineFeeds::Show).c_str());
}

const char *status_words(long status) {
    switch (status) {
    case 429: return tw_td("openai.retry.rate_limited", "rate limited");
    case 502: return tw_td("openai.retry.bad_gateway", "bad gateway");
    case 503: return tw_td("openai.retry.unavailable", "unavailable");
    case 504: return tw_td("openai.retry.gateway_timeout", "gateway timeout");
    // Of the statuses transient_status accepts, only 500 ends up here.
    default: return tw_td("openai.retry.server_error", "server error");
    }
}

const char *connection_words(int curl_exit) {
    switch (curl_exit) {
    case 7: return tw_td("openai.retry.refused", "connection refused");
    case 52: return tw_td("openai.retry.empty_reply", "empty reply");
    case 55:
    case 56: return tw_td("openai.retry.reset", "connection reset");
    // Exits 16, 18 and 92 from transient_curl_exit share this wording.
    default: return tw_td("openai.retry.cut_off", "reply cut off");
    }
}

// The cause at the start of the status line: "429 rate limited", "silent for 60 s".
std::string cause_text(const Setback &setback, const RequestLimits &limits) {
    switch (setback.kind) {
    case Transient::Status: return std::to_string(setback.status) + " " + status_words(setback.status);
    case Transient::Connection: return connection_words(setback.curl_exit);
    case Transient::Unfinished: return tw_td("openai.retry.unfinished", "stream ended before [DONE]");
    case Transient::Silent:
        // The configured limit is shown, not a measured time: 60000 gives "silent for 60 s".
        return std::string(tw_td("openai.retry.silent_for", "silent for")) + " " + seconds_text(limits.silence_ms);
    case Transient::None: break;
    }
    // with_retries announces only a setback whose kind is not None, so this is no text a user
    // meets there.
    return "";
}

// Zero or negative once the moment has passed; a remainder under one millisecond also counts as 0.
std::int64_t ms_until(std::chrono::steady_clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(when - std::chrono::steady_clock::now()).count();
}

} // namespace

int with_retries(const RequestLimits &limits, tw_reply *reply, tw_buf *err, const Attempt &attempt) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.total_ms);
    bool silence_retried = false;
    for (int number = 1;; ++number) {
        // Fresh for each attempt, so the message of an attempt that is repeated is dropped and err
        // receives only the last one's.
        OwnedBuf said;
        if (tw_buf_init(said.get()) != 0) return fail(err, "openai: out of memory");
        Setback setback;
        // The pause before this attempt may have used up the remaining time; the floor of 1 keeps
        // the limit passed on positive.
        int rc = attempt(std::max<std::int64_t>(ms_until(deadline), 1), said.get(), setback);
        std::optional<std::int64_t> wait;
        if (setback.kind != Transient::None && number < limits.attempts &&
            !(setback.kind == Transient::Silent && silence_retried))
            wait = wait_before(limits, number + 1, setback.retry_after_ms);
        // A pause that would reach the deadline is not begun: with 5 s left and a wait of 8 s, the
        // request ends now with this attempt's result. The reply is left as the attempt filled it,
        // so a final 503 still carries its status and body.
        if (!wait || *wait >= ms_until(deadline)) {
            if (said.view().empty()) return rc;
            return tw_buf_add(err, said.c_str(), said.view().size()) == 0 ? rc : -1;
        }
        silence_retried = silence_retried || setback.kind == Transient::Silent;
        // After a first attempt met by a 429 this reads, for example, "openai: 429 rate limited,
        // retrying in 1.1 s (2/3)".
        tell("openai: " + cause_text(setback, limits) + ", " + tw_td("openai.retrying_in", "retrying in") + " " +
             seconds_text(*wait) + " (" + std::to_string(number + 1) + "/" + std::to_string(limits.attempts) + ")");
        // An attempt that got a failed status has stored the body in reply->text; it must be
        // released before the next attempt overwrites the pointer.
        tw_reply_free(reply);
        *reply = tw_reply{};
        if (!wait_unless_cancelled(*wait)) return fail(err, "cancelled");
    }
}

bool wait_unless_cancelled(std::int64_t ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // The flag is tested before the time, so a cancel during the last sleep still wins, and
        // even a wait of 0 looks once. A wait of 50 ms sleeps at least 20, 20 and then what is
        // left.
        if (cancel_requested()) return false;
        std::int64_t left = ms_until(until);
        if (left <= 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, cancel_look_ms)));
    }
}

std::string seconds_text(std::int64_t ms) {
    char text[32];
    // Whole seconds lose the decimal: 60000 gives "60 s", 300 gives "0.3 s" and 1180 gives "1.2
    // s".
    if (ms % 1000 == 0) std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(ms / 1000));
    else std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000);
    return text;
}

void set_notice_sink(NoticeSink sink, void *ctx) noexcept {
    // Stored first, so that a tell which already sees the new sink cannot pair it with the context
    // from before.
    notice_ctx.store(ctx);
    notice_sink.store(sink);
}

} // namespace tw::model
