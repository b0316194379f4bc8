// Reading the Responses API's streamed events into a reply: output text,
// function calls with their argument pieces, reasoning summaries, the usage
// of the completed response, and failures.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "libmcp.h"
#include "platform/json_text.hpp"
#include "tarnwick.h"
#include "wire/collected.hpp"

namespace responses {

inline constexpr const char *kWho = "responses";

// Reads the events of one response.
class ResponseReading : public wire::Reading {
  public:
    ResponseReading(tw_buf *err, tw_delta_fn on_delta, void *on_delta_ctx)
        : Reading(kWho, err, on_delta, on_delta_ctx) {}

    // Stays 0 until the final event has been read, so it is meaningful only after the exchange has
    // returned 0.
    long cached_tokens() const { return cached_; }
    long reasoning_tokens() const { return reasoning_; }

    int finish(tw_reply *reply) override {
        // Only response.completed and response.incomplete set ended_. A connection that closes
        // normally without either is refused here, even when answer text has already arrived.
        if (ended_.empty()) {
            tw_buf_printf(err_, "%s: stream ended before the response was complete", kWho);
            return -1;
        }
        // A response cut off after a call began may hold half its arguments, so none of it is
        // used. Text cut off with no call begun passes this check and is returned as the answer.
        if (!incomplete_.empty() && got_.has_calls()) {
            tw_buf_printf(err_, "%s: the response stopped (%s) inside a tool call", kWho, incomplete_.c_str());
            return -1;
        }
        // Reasoning is not gathered in got_, so a response that brought nothing else also ends
        // here. With the reason max_output_tokens the message ends in "no answer
        // (max_output_tokens)".
        if (got_.empty()) {
            tw_buf_printf(err_, "%s: stream ended with no answer%s%s", kWho, incomplete_.empty() ? "" : " (",
                          incomplete_.empty() ? "" : (incomplete_ + ")").c_str());
            return -1;
        }
        tw_logf("usage", "%s: input %ld (%ld of them cached), output %ld (%ld of them reasoning)", kWho, input_,
                cached_, output_, reasoning_);
        return got_.fill(kWho, reply, input_, output_, err_);
    }

  private:
    // Returning false stops the transfer, so that is kept for reported errors; an event of an
    // unknown type is passed over.
    bool on(std::string_view t, const mcp_json *e, std::string_view data) override {
        if (t == "response.output_text.delta") {
            got_.text(mcp_arg_string(e, "delta"));
        } else if (t == "response.reasoning_summary_text.delta" || t == "response.reasoning_text.delta") {
            got_.reasoning(mcp_arg_string(e, "delta"));
        } else if (t == "response.output_item.added" || t == "response.output_item.done") {
            take_item(e, t == "response.output_item.done");
        } else if (t == "response.function_call_arguments.delta") {
            // Pieces find their call by output_index, which counts other output items too: with a
            // message at 0 and a call at 1, the map holds 1 -> 0. An index no call was started for
            // is ignored.
            if (auto call = call_of_item_.find(mcp_arg_int(e, "output_index", -1)); call != call_of_item_.end())
                got_.add_arguments(call->second, mcp_arg_string(e, "delta"));
        } else if (t == "response.function_call_arguments.done") {
            if (auto call = call_of_item_.find(mcp_arg_int(e, "output_index", -1)); call != call_of_item_.end())
                got_.set_arguments(call->second, mcp_arg_string(e, "arguments"));
        } else if (t == "response.completed" || t == "response.incomplete") {
            // t points into the event's parsed JSON, which Reading::event holds only during this
            // call, hence the copy.
            ended_ = std::string(t);
            take_usage(mcp_arg(mcp_arg(e, "response"), "usage"));
            const char *why = mcp_arg_string(mcp_arg(mcp_arg(e, "response"), "incomplete_details"), "reason");
            if (why) incomplete_ = why;
        } else if (t == "error") {
            return endpoint_error(data);
        } else if (t == "response.failed") {
            // The error sits inside the response object here, and error_message looks only at the
            // top level of what it gets, so just that object is passed on.
            return endpoint_error(tw::json_text(mcp_arg(e, "response")));
        }
        return true; // created, in_progress, content parts and what later versions add
    }

    // A function call's item names the call when it is added and holds its
    // whole arguments when it is done.
    void take_item(const mcp_json *e, bool done) {
        const mcp_json *item = mcp_arg(e, "item");
        const char *type = mcp_arg_string(item, "type");
        if (!type || std::strcmp(type, "function_call") != 0) return;
        int index = mcp_arg_int(e, "output_index", -1);
        auto call = call_of_item_.find(index);
        // Whichever of the two events comes first starts the call. The second finds the index in
        // the map, so the call is neither listed nor announced twice.
        if (call == call_of_item_.end())
            call = call_of_item_
                       .emplace(index, got_.start_call(mcp_arg_string(item, "call_id"), mcp_arg_string(item, "name")))
                       .first;
        if (done) got_.set_arguments(call->second, mcp_arg_string(item, "arguments"));
    }
    // Cached and reasoning tokens are parts of the input and output counts, not additions: input
    // 1000 with 800 cached leaves input_ at 1000.
    void take_usage(const mcp_json *usage) {
        input_ = wire::count(usage, "input_tokens");
        output_ = wire::count(usage, "output_tokens");
        cached_ = wire::count(mcp_arg(usage, "input_tokens_details"), "cached_tokens");
        reasoning_ = wire::count(mcp_arg(usage, "output_tokens_details"), "reasoning_tokens");
    }

    // From output_index to the call's position in got_. Positions stay valid while the list of
    // calls grows, where pointers into it would not.
    std::map<int, std::size_t> call_of_item_;
    std::string ended_, incomplete_;
    long input_ = 0, output_ = 0, cached_ = 0, reasoning_ = 0;
};

} // namespace responses
