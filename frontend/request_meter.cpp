// The meter between a one-shot run's agent and its transport.
#include "request_meter.hpp"

namespace front {

RequestMeter::RequestMeter(tw_transport &transport) : slot_(transport), inner_(transport) {
    slot_.send = send;
    slot_.stream = inner_.stream ? stream : nullptr;
    slot_.ctx = this;
}

RequestMeter::~RequestMeter() { slot_ = inner_; }

std::string RequestMeter::next_call_id() {
    if (call_ids_.empty()) return "";
    std::string id = std::move(call_ids_.front());
    call_ids_.pop_front();
    return id;
}

namespace {

// The curl transport's cached and reasoning totals; 0 for other transports.
Usage details_so_far(const tw_transport &t) {
    long cached = 0, reasoning = 0;
    tw_openai_usage_details(&t, &cached, &reasoning);
    Usage u;
    u.cached = static_cast<std::size_t>(cached > 0 ? cached : 0);
    u.reasoning = static_cast<std::size_t>(reasoning > 0 ? reasoning : 0);
    return u;
}

} // namespace

template <class Ask> int RequestMeter::around(tw_reply *reply, Ask &&ask) {
    Usage before = details_so_far(inner_);
    int rc = ask();
    ++requests_;
    if (rc != 0) return rc;
    last_status_ = reply->status;
    Usage used = details_so_far(inner_);
    used.cached -= before.cached;
    used.reasoning -= before.reasoning;
    if (reply->prompt_tokens > 0) used.prompt = static_cast<std::size_t>(reply->prompt_tokens);
    if (reply->completion_tokens > 0) used.completion = static_cast<std::size_t>(reply->completion_tokens);
    total_.prompt += used.prompt;
    total_.completion += used.completion;
    total_.cached += used.cached;
    total_.reasoning += used.reasoning;
    call_ids_.clear();
    for (std::size_t i = 0; i < reply->ncalls; ++i)
        call_ids_.emplace_back(reply->calls[i].id ? reply->calls[i].id : "");
    if (on_usage) on_usage(used);
    return 0;
}

int RequestMeter::send(void *ctx, const tw_conv *conv, tw_reply *reply, tw_buf *err) {
    auto *self = static_cast<RequestMeter *>(ctx);
    const tw_transport &t = self->inner_;
    return self->around(reply, [&] { return t.send(t.ctx, conv, reply, err); });
}

int RequestMeter::stream(void *ctx, const tw_conv *conv, tw_reply *reply, tw_buf *err, tw_delta_fn on_delta,
                         void *on_delta_ctx) {
    auto *self = static_cast<RequestMeter *>(ctx);
    const tw_transport &t = self->inner_;
    return self->around(reply, [&] { return t.stream(t.ctx, conv, reply, err, on_delta, on_delta_ctx); });
}

} // namespace front
