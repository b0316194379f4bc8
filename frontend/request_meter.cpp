// The meter between a one-shot run's agent and its transport.
#include "request_meter.hpp"

#include <cstring>

#include "platform/fail.hpp"
#include "translate.hpp"

namespace front {

// inner_ copies the transport before the body overwrites slot_, which is a reference to the
// caller's struct. As slot_.ctx then points at this object, the transport must outlive the meter.
RequestMeter::RequestMeter(tw_transport &transport, RunLimits limits)
    : slot_(transport), inner_(transport), limits_(limits) {
    slot_.send = send;
    slot_.stream = inner_.stream ? stream : nullptr;
    slot_.ctx = this;
}

RequestMeter::~RequestMeter() { slot_ = inner_; }

// Ids leave in the order the reply listed its calls, so this must be called once per tool call; an
// exhausted queue gives "".
std::string RequestMeter::next_call_id() {
    if (call_ids_.empty()) return "";
    std::string id = std::move(call_ids_.front());
    call_ids_.pop_front();
    return id;
}

namespace {

// The curl transport's cached and reasoning totals; 0 for other transports.
Usage details_so_far(const tw_transport &t) {
    // These are running totals, so around reads them before and after a request and keeps the
    // difference. Negative values become 0 before the unsigned cast.
    long cached = 0, reasoning = 0;
    tw_openai_usage_details(&t, &cached, &reasoning);
    Usage u;
    u.cached = static_cast<std::size_t>(cached > 0 ? cached : 0);
    u.reasoning = static_cast<std::size_t>(reasoning > 0 ? reasoning : 0);
    return u;
}

} // namespace

std::size_t RequestMeter::prompt_estimate(const tw_conv *conv) const {
    // The added 1 keeps the estimate above zero: 4000 bytes at 0.25 give 1001.
    return static_cast<std::size_t>(static_cast<double>(tw_conv_bytes(conv)) * tokens_per_byte_) + 1;
}

int RequestMeter::check_limits(const tw_conv *conv, tw_buf *err) const {
    // With a limit of 3, the fourth request is refused; a limit of 0 refuses the first.
    if (limits_.requests && requests_ >= *limits_.requests)
        return tw::fail(err, "%s",
                        trf("status.request_limit", "request limit (%lu) reached; nothing more was sent",
                            *limits_.requests)
                            .c_str());
    if (limits_.tokens) {
        std::size_t next = prompt_estimate(conv);
        // Reaching the limit exactly is allowed: with 1000 as limit and 600 spent, 400 more pass
        // and 401 do not. Only the prompt is estimated here; the reply's tokens are added
        // afterwards by count_spent.
        if (spent_ + next > *limits_.tokens)
            return tw::fail(err, "%s",
                            trf("status.token_limit",
                                "token limit (%lu) would be passed: %zu spent, the next request ~%zu more; "
                                "nothing sent",
                                *limits_.tokens, spent_, next)
                                .c_str());
    }
    return 0;
}

void RequestMeter::count_spent(const tw_conv *conv, const tw_reply &reply) {
    std::size_t bytes = tw_conv_bytes(conv);
    // Each reported prompt size recalibrates later estimates: 3000 tokens for 10000 bytes give
    // 0.3. Without a report the previous ratio stays.
    if (reply.prompt_tokens > 0 && bytes > 0)
        tokens_per_byte_ = static_cast<double>(reply.prompt_tokens) / static_cast<double>(bytes);
    std::size_t prompt = reply.prompt_tokens > 0 ? static_cast<std::size_t>(reply.prompt_tokens) : prompt_estimate(conv);
    std::size_t reply_bytes = (reply.text ? std::strlen(reply.text) : 0) +
                              (reply.tool_calls_json ? std::strlen(reply.tool_calls_json) : 0);
    // Unreported completions count as a quarter of the reply's bytes plus one, so 400 bytes make
    // 101 tokens.
    std::size_t completion = reply.completion_tokens > 0 ? static_cast<std::size_t>(reply.completion_tokens)
                                                         : reply_bytes / 4 + 1;
    spent_ += prompt + completion;
}

template <class Ask> int RequestMeter::around(const tw_conv *conv, tw_reply *reply, tw_buf *err, Ask &&ask) {
    if (check_limits(conv, err) != 0) return -1;
    Usage before = details_so_far(inner_);
    int rc = ask();
    // Counted before the result is checked, so a failed request uses up the request limit too,
    // though it adds no tokens.
    ++requests_;
    if (rc != 0) return rc;
    last_status_ = reply->status;
    count_spent(conv, *reply);
    Usage used = details_so_far(inner_);
    used.cached -= before.cached;
    used.reasoning -= before.reasoning;
    // Unreported counts stay 0 here, whereas spent_ takes estimates for them, so usage() and the
    // token limit can differ.
    if (reply->prompt_tokens > 0) used.prompt = static_cast<std::size_t>(reply->prompt_tokens);
    if (reply->completion_tokens > 0) used.completion = static_cast<std::size_t>(reply->completion_tokens);
    total_.prompt += used.prompt;
    total_.completion += used.completion;
    total_.cached += used.cached;
    total_.reasoning += used.reasoning;
    // Ids left over from the previous reply would otherwise be handed to this one's calls. A
    // missing id is queued as "" to keep the later ones in step.
    call_ids_.clear();
    for (std::size_t i = 0; i < reply->ncalls; ++i)
        call_ids_.emplace_back(reply->calls[i].id ? reply->calls[i].id : "");
    // A refusal is no reply of the model's: it has no usage to tell.
    if (on_usage && reply->status >= 200 && reply->status <= 299) on_usage(used);
    return 0;
}

int RequestMeter::send(void *ctx, const tw_conv *conv, tw_reply *reply, tw_buf *err) {
    auto *self = static_cast<RequestMeter *>(ctx);
    const tw_transport &t = self->inner_;
    // The inner transport gets its own t.ctx, because the ctx received here is the meter.
    return self->around(conv, reply, err, [&] { return t.send(t.ctx, conv, reply, err); });
}

int RequestMeter::stream(void *ctx, const tw_conv *conv, tw_reply *reply, tw_buf *err, tw_delta_fn on_delta,
                         void *on_delta_ctx) {
    auto *self = static_cast<RequestMeter *>(ctx);
    const tw_transport &t = self->inner_;
    return self->around(conv, reply, err, [&] { return t.stream(t.ctx, conv, reply, err, on_delta, on_delta_ctx); });
}

} // namespace front
