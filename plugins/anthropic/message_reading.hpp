// Reading the Messages API's streamed events into a reply: text, tool
// input in JSON fragments, thinking, usage with the cache's share, the stop
// reason, and error events.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "libmcp.h"
#include "platform/json_text.hpp"
#include "tarnwick.h"
#include "wire/collected.hpp"

namespace anthropic {

inline constexpr const char *kWho = "anthropic";
// The API needs a ceiling for the answer; every current model allows this.
inline constexpr int kMaxTokens = 8192;

// Reads the events of one reply.
class MessageReading : public wire::Reading {
  public:
    MessageReading(tw_buf *err, tw_delta_fn on_delta, void *on_delta_ctx)
        : Reading(kWho, err, on_delta, on_delta_ctx) {}

    // Input read from the cache and input written to it: what the next
    // request of the session gains or paid for caching.
    long cached_tokens() const { return cache_read_ + cache_written_; }

    // 0 with the reply filled, or -1 with the message for a reply that
    // cannot be used.
    int finish(tw_reply *reply) override {
        if (stop_reason_ == "max_tokens" && got_.has_calls()) {
            tw_buf_printf(err_, "%s: the reply reached max_tokens (%d) inside a tool call", kWho, kMaxTokens);
            return -1;
        }
        if (got_.empty()) {
            tw_buf_printf(err_, "%s: stream ended with no answer (stop_reason %s)", kWho,
                          stop_reason_.empty() ? "none" : stop_reason_.c_str());
            return -1;
        }
        for (const auto &[call, input] : whole_input_) got_.set_arguments(call, input.c_str());
        // Input read from the cache and input written to it are input too.
        long input = input_ + cache_read_ + cache_written_;
        tw_logf("usage", "%s: input %ld (%ld read from the cache, %ld written to it), output %ld", kWho, input,
                cache_read_, cache_written_, output_);
        return got_.fill(kWho, reply, input, output_, err_);
    }

  private:
    bool on(std::string_view type, const mcp_json *e, std::string_view data) override {
        if (type == "message_start") {
            take_usage(mcp_arg(mcp_arg(e, "message"), "usage"));
        } else if (type == "content_block_start") {
            start_block(e);
        } else if (type == "content_block_delta") {
            block_delta(e);
        } else if (type == "message_delta") {
            if (const char *why = mcp_arg_string(mcp_arg(e, "delta"), "stop_reason")) stop_reason_ = why;
            take_usage(mcp_arg(e, "usage"));
        } else if (type == "error") {
            return endpoint_error(data);
        }
        return true; // ping, content_block_stop, message_stop and what later versions add
    }

    // message_start carries the input counts, message_delta the output so far.
    void take_usage(const mcp_json *usage) {
        if (!usage) return;
        if (long n = wire::count(usage, "input_tokens")) input_ = n;
        if (long n = wire::count(usage, "cache_read_input_tokens")) cache_read_ = n;
        if (long n = wire::count(usage, "cache_creation_input_tokens")) cache_written_ = n;
        if (long n = wire::count(usage, "output_tokens")) output_ = n;
    }
    void start_block(const mcp_json *e) {
        const mcp_json *block = mcp_arg(e, "content_block");
        const char *type = mcp_arg_string(block, "type");
        if (!type || std::strcmp(type, "tool_use") != 0) return;
        std::size_t call = got_.start_call(mcp_arg_string(block, "id"), mcp_arg_string(block, "name"));
        call_of_block_[mcp_arg_int(e, "index", -1)] = call;
        // The input normally comes in pieces after an empty object; one
        // given whole at the start stands when no pieces follow.
        const mcp_json *input = mcp_arg(block, "input");
        if (input && input->kind == MCP_OBJECT && input->count) whole_input_[call] = tw::json_text(input);
    }
    void block_delta(const mcp_json *e) {
        const mcp_json *delta = mcp_arg(e, "delta");
        const char *type = mcp_arg_string(delta, "type");
        if (!type) return;
        if (!std::strcmp(type, "text_delta")) {
            got_.text(mcp_arg_string(delta, "text"));
        } else if (!std::strcmp(type, "thinking_delta")) {
            got_.reasoning(mcp_arg_string(delta, "thinking"));
        } else if (!std::strcmp(type, "input_json_delta")) {
            auto slot = call_of_block_.find(mcp_arg_int(e, "index", -1));
            if (slot == call_of_block_.end()) return;
            got_.add_arguments(slot->second, mcp_arg_string(delta, "partial_json"));
            whole_input_.erase(slot->second);
        }
    }

    std::string stop_reason_;
    std::map<int, std::size_t> call_of_block_;
    std::map<std::size_t, std::string> whole_input_;
    long input_ = 0, cache_read_ = 0, cache_written_ = 0, output_ = 0;
};

} // namespace anthropic
