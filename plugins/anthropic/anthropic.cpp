// The anthropic transport plugin: the conversation as a Messages API request
// (system prompt on top, tool calls and results as content blocks, cache
// breakpoints where the next request repeats this one), the streamed events
// read back into a reply.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "libmcp.h"
#include "platform/json.hpp"
#include "platform/json_text.hpp"
#include "tarnwick.h"
#include "wire/calls.hpp"
#include "wire/collected.hpp"
#include "wire/exchange.hpp"

namespace {

constexpr const char *kWho = "anthropic";
constexpr wire::Api kApi = {kWho, "https://api.anthropic.com/v1/messages", "/v1/messages"};
constexpr const char *kApiVersion = "2023-06-01";
// The API needs a ceiling for the answer; every current model allows this.
constexpr int kMaxTokens = 8192;
constexpr const char *kCacheMark = ",\"cache_control\":{\"type\":\"ephemeral\"}";

tw_host *g_host = nullptr;

// A block with a cache breakpoint after it: everything up to it is cached.
void mark_cached(std::string &block) { block.insert(block.size() - 1, kCacheMark); }

std::string text_block(const char *text) { return "{\"type\":\"text\",\"text\":" + wire::quoted(text) + "}"; }

// The messages in the API's form. Messages of one role in a row become one
// message of several blocks, so a round of tool results is one user message.
class Messages {
  public:
    void add(const char *role, std::string block) {
        if (list_.empty() || list_.back().role != role) list_.push_back({role, {}});
        list_.back().blocks.push_back(std::move(block));
    }
    // The whole conversation so far is the prefix the next request repeats.
    void mark_last_cached() {
        if (!list_.empty()) mark_cached(list_.back().blocks.back());
    }
    std::string json() const {
        std::string out = "[";
        for (const Message &m : list_) {
            if (out.size() > 1) out += ",";
            out += "{\"role\":\"" + m.role + "\",\"content\":[";
            for (std::size_t i = 0; i < m.blocks.size(); ++i) out += (i ? "," : "") + m.blocks[i];
            out += "]}";
        }
        return out + "]";
    }

  private:
    struct Message {
        std::string role;
        std::vector<std::string> blocks;
    };
    std::vector<Message> list_;
};

// A call's arguments as the input object the API wants; arguments that are
// not an object go as an empty one.
std::string input_object(const std::string &arguments) {
    tw::JsonTree parsed(mcp_parse(arguments.c_str()));
    return parsed && parsed->kind == MCP_OBJECT ? tw::json_text(parsed.get()) : "{}";
}

void add_message(Messages &messages, const tw_msg &m) {
    if (std::strcmp(m.role, "tool") == 0) {
        std::string block =
            "{\"type\":\"tool_result\",\"tool_use_id\":" + wire::quoted(m.tool_call_id ? m.tool_call_id : "");
        if (*m.content) block += ",\"content\":" + wire::quoted(m.content);
        messages.add("user", block + "}");
        return;
    }
    const char *role = std::strcmp(m.role, "assistant") == 0 ? "assistant" : "user";
    if (*m.content) messages.add(role, text_block(m.content));
    for (const wire::Call &c : wire::stored_calls(m.tool_calls))
        messages.add(role, "{\"type\":\"tool_use\",\"id\":" + wire::quoted(c.id) + ",\"name\":" + wire::quoted(c.name) +
                               ",\"input\":" + input_object(c.arguments) + "}");
}

std::string tools_json(const tw_registry *registry) {
    std::string out = "[";
    for (std::size_t i = 0; registry && i < registry->count; ++i) {
        const tw_tool &t = registry->tools[i];
        std::string tool = "{\"name\":" + wire::quoted(t.name) +
                           ",\"description\":" + wire::quoted(t.description ? t.description : "") +
                           ",\"input_schema\":" + wire::tool_schema(t) + "}";
        // The tool list comes before the messages: one breakpoint covers it.
        if (i + 1 == registry->count) mark_cached(tool);
        out += (i ? "," : "") + tool;
    }
    return out + "]";
}

std::string request_body(const tw_conv &conv, const std::string &model) {
    std::string system;
    Messages messages;
    for (std::size_t i = 0; i < conv.count; ++i) {
        const tw_msg &m = conv.messages[i];
        if (std::strcmp(m.role, "system") != 0)
            add_message(messages, m);
        else if (*m.content)
            system += (system.empty() ? "" : "\n\n") + std::string(m.content);
    }
    messages.mark_last_cached();
    std::string body =
        "{\"model\":" + wire::quoted(model) + ",\"max_tokens\":" + std::to_string(kMaxTokens) + ",\"stream\":true";
    if (!system.empty()) {
        std::string block = text_block(system.c_str());
        mark_cached(block);
        body += ",\"system\":[" + block + "]";
    }
    const tw_registry *registry = tw_host_registry(g_host);
    if (registry && registry->count) body += ",\"tools\":" + tools_json(registry);
    return body + ",\"messages\":" + messages.json() + "}";
}

// Reads the events of one reply.
class MessageReading : public wire::Reading {
  public:
    MessageReading(tw_buf *err, tw_delta_fn on_delta, void *on_delta_ctx)
        : Reading(kWho, err, on_delta, on_delta_ctx) {}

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

int anthropic_stream(void *, const tw_conv *conv, tw_reply *reply, tw_buf *err, tw_delta_fn on_delta,
                     void *on_delta_ctx) {
    MessageReading reading(err, on_delta, on_delta_ctx);
    return wire::exchange(kApi, g_host, conv, reply, err, reading,
                          [](const tw_conv &c, const wire::Settings &settings, wire::Post &post) {
                              post.body = request_body(c, settings.model);
                              post.headers = std::string("anthropic-version: ") + kApiVersion + "\n";
                              if (!settings.key.empty()) post.headers += "x-api-key: " + settings.key + "\n";
                          });
}

int anthropic_init(tw_host *host) {
    g_host = host;
    wire::watch_cancel(host);
    tw_transport transport = {wire::send_by_stream<anthropic_stream>, anthropic_stream, nullptr};
    return tw_host_add_transport(host, kWho, transport);
}

const tw_plugin_desc kDescriptor = {TW_PLUGIN_ABI, kWho, "the Messages API, with prompt caching", anthropic_init};

} // namespace

extern "C" __attribute__((visibility("default"))) const tw_plugin_desc *tw_plugin_describe(void) {
    return &kDescriptor;
}
