// What the events of one streamed reply have brought so far: answer text
// and tool calls, each piece passed on to the watcher as it arrives, then
// the reply filled from them.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "libmcp.h"
#include "platform/json.hpp"
#include "tarnwick.h"
#include "wire/calls.hpp"
#include "wire/exchange.hpp"
#include "wire/settings.hpp"

namespace wire {

class Collected {
  public:
    Collected(tw_delta_fn on_delta, void *on_delta_ctx) : on_delta_(on_delta), on_delta_ctx_(on_delta_ctx) {}

    void text(const char *piece);
    void reasoning(const char *piece);
    // A call the model started; its index among the calls.
    std::size_t start_call(const char *id, const char *name);
    void add_arguments(std::size_t call, const char *piece);
    // Arguments given whole replace the pieces, which they repeat.
    void set_arguments(std::size_t call, const char *whole);
    bool empty() const { return text_.empty() && calls_.empty(); }
    bool has_calls() const { return !calls_.empty(); }
    // Fills reply with status 200, the text, the calls (arguments that never
    // came are an empty object) and the counts: 0, or -1 with "WHO: out of
    // memory".
    int fill(const char *who, tw_reply *reply, long prompt_tokens, long completion_tokens, tw_buf *err);

  private:
    void tell(int kind, const char *text) const;
    tw_delta_fn on_delta_;
    void *on_delta_ctx_;
    std::string text_;
    std::vector<Call> calls_;
};

// Reading the events of one reply: each event's JSON handed to on() by its
// type, the pieces gathered in got_.
class Reading {
  public:
    Reading(const char *who, tw_buf *err, tw_delta_fn on_delta, void *on_delta_ctx)
        : who_(who), err_(err), got_(on_delta, on_delta_ctx) {}
    virtual ~Reading() = default;
    // False stops the transfer, with the reason in err.
    bool event(std::string_view data);
    // 0 with the reply filled from a finished stream, or -1 with the reason
    // it cannot be used.
    virtual int finish(tw_reply *reply) = 0;

  protected:
    virtual bool on(std::string_view type, const mcp_json *event, std::string_view data) = 0;
    // Ends the reading with "WHO: endpoint error: MESSAGE" from the error
    // object in json.
    bool endpoint_error(std::string_view json);
    const char *who_;
    tw_buf *err_;
    Collected got_;
};

// Where a plugin's API is: the name it goes by, the provider's URL for an
// unset endpoint, and the path of the one call.
struct Api {
    const char *who;
    const char *default_url;
    const char *path;
};

// One exchange of a plugin: reads the settings, lets prepare write the
// post's body and headers, hands each event to reading.event, and fills the
// reply: with the status and the server's own text when it refused, else
// through reading.finish. The transport functions' result; any exception is
// "WHO: out of memory".
template <class Prepare>
int exchange(const Api &api, const tw_host *host, const tw_conv *conv, tw_reply *reply, tw_buf *err, Reading &reading,
             Prepare prepare) noexcept {
    if (!conv || !reply) return -1;
    try {
        Settings settings;
        if (read_settings(host, api.who, api.default_url, api.path, settings, err) != 0) return -1;
        Post post{api.who, settings.url, {}, {}};
        prepare(*conv, settings, post);
        Answer answer;
        bool events = false;
        auto on_event = [&](std::string_view data) { return (events = true) && reading.event(data); };
        if (post_events(post, on_event, answer, err) != 0) return -1;
        bool usable = answer.status >= 200 && answer.status <= 299;
        // A server that ignored the request to stream answered, or something
        // that is not the API.
        if (usable && !events) {
            tw_buf_printf(err, "%s: endpoint sent no SSE data: %.300s", api.who,
                          answer.body.empty() ? "(empty)" : answer.body.c_str());
            return -1;
        }
        if (usable) return reading.finish(reply);
        reply->status = answer.status;
        reply->text = strdup(answer.body.c_str());
        return reply->text ? 0 : -1;
    } catch (...) {
        tw_buf_printf(err, "%s: out of memory", api.who);
        return -1;
    }
}

// A token count in a usage object; 0 when absent.
long count(const mcp_json *usage, const char *name);

// The send function of a plugin that always streams: the stream with
// nobody watching it.
template <tw_stream_fn Stream> int send_by_stream(void *ctx, const tw_conv *conv, tw_reply *reply, tw_buf *err) {
    return Stream(ctx, conv, reply, err, nullptr, nullptr);
}

} // namespace wire
