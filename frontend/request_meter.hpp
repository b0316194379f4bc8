// Every request of a one-shot run passes through the meter on its way to the
// transport: counted, its usage added up, the ids of the tool calls it asked
// for kept for the output that names them, and refused before it would pass
// a limit of the run.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "tarnwick.h"

namespace front {

// Tokens as the endpoint reported them; 0 where it reported none.
struct Usage {
    std::size_t prompt = 0;
    std::size_t completion = 0;
    std::size_t cached = 0;    // of the prompt, read from the provider's cache
    std::size_t reasoning = 0; // of the completion, spent on reasoning
};

// The run's limits (--max-tokens, --max-requests); absent ones do not apply.
struct RunLimits {
    std::optional<unsigned long> tokens; // prompt and completion tokens over the run
    std::optional<unsigned long> requests;
};

class RequestMeter {
  public:
    // Takes the place of transport until destroyed; the transport keeps its
    // stream function only when it had one.
    explicit RequestMeter(tw_transport &transport, RunLimits limits = {});
    ~RequestMeter();
    RequestMeter(const RequestMeter &) = delete;
    RequestMeter &operator=(const RequestMeter &) = delete;

    // Told after every request that got a reply, with that request's usage.
    std::function<void(const Usage &)> on_usage;

    std::size_t requests() const { return requests_; }
    const Usage &usage() const { return total_; }
    // The HTTP status of the last reply; 0 before one.
    long last_status() const { return last_status_; }
    // The id the model gave the next tool call the agent handles.
    std::string next_call_id();

  private:
    static int send(void *ctx, const tw_conv *conv, tw_reply *reply, tw_buf *err);
    static int stream(void *ctx, const tw_conv *conv, tw_reply *reply, tw_buf *err, tw_delta_fn on_delta,
                      void *on_delta_ctx);
    template <class Ask> int around(const tw_conv *conv, tw_reply *reply, tw_buf *err, Ask &&ask);
    // 0, or -1 with the reason in err when the request would pass a limit.
    int check_limits(const tw_conv *conv, tw_buf *err) const;
    std::size_t prompt_estimate(const tw_conv *conv) const;
    void count_spent(const tw_conv *conv, const tw_reply &reply);

    tw_transport &slot_;
    tw_transport inner_;
    RunLimits limits_;
    // Tokens spent as the limit counts them: the reported ones, or estimates
    // from the sizes of the conversation and the reply where none were.
    std::size_t spent_ = 0;
    double tokens_per_byte_ = 0.25; // the usual rule of thumb until a reply tells better
    std::size_t requests_ = 0;
    Usage total_;
    long last_status_ = 0;
    std::deque<std::string> call_ids_;
};

} // namespace front
