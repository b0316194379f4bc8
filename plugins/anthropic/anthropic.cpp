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
#include "wire/exchange.hpp"
#include "wire/settings.hpp"

namespace {

constexpr const char *kWho = "anthropic";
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
        std::string block = "{\"type\":\"tool_result\",\"tool_use_id\":" + wire::quoted(m.tool_call_id ? m.tool_call_id : "");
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
        if (std::strcmp(m.role, "system") != 0) add_message(messages, m);
        else if (*m.content) system += (system.empty() ? "" : "\n\n") + std::string(m.content);
    }
    messages.mark_last_cached();
    std::string body = "{\"model\":" + wire::quoted(model) + ",\"max_tokens\":" + std::to_string(kMaxTokens) +
                       ",\"stream\":true";
    if (!system.empty()) {
        std::string block = text_block(system.c_str());
        mark_cached(block);
        body += ",\"system\":[" + block + "]";
    }
    const tw_registry *registry = tw_host_registry(g_host);
    if (registry && registry->count) body += ",\"tools\":" + tools_json(registry);
    return body + ",\"messages\":" + messages.json() + "}";
}

long count(const mcp_json *usage, const char *name) {
    const mcp_json *n = mcp_arg(usage, name);
    return n && n->kind == MCP_NUMBER && n->number > 0 ? static_cast<long>(n->number) : 0;
}

// What the events of one reply have brought so far.
class Reading {
  public:
    Reading(tw_buf *err, tw_delta_fn on_delta, void *on_delta_ctx)
        : err_(err), on_delta_(on_delta), on_delta_ctx_(on_delta_ctx) {}

    bool event(std::string_view data) {
        tw::JsonTree root(mcp_parse(std::string(data).c_str()));
        const char *type = root ? mcp_arg_string(root.get(), "type") : nullptr;
        if (!type) {
            tw_buf_printf(err_, "%s: unreadable event: %.200s", kWho, std::string(data).c_str());
            return false;
        }
        const mcp_json *e = root.get();
        if (!std::strcmp(type, "message_start")) {
            take_usage(mcp_arg(mcp_arg(e, "message"), "usage"));
        } else if (!std::strcmp(type, "content_block_start")) {
            start_block(e);
        } else if (!std::strcmp(type, "content_block_delta")) {
            block_delta(e);
        } else if (!std::strcmp(type, "message_delta")) {
            if (const char *why = mcp_arg_string(mcp_arg(e, "delta"), "stop_reason")) stop_reason_ = why;
            take_usage(mcp_arg(e, "usage"));
        } else if (!std::strcmp(type, "error")) {
            std::string said = wire::error_message(data);
            tw_buf_printf(err_, "%s: endpoint error: %s", kWho, said.empty() ? "(no message)" : said.c_str());
            return false;
        }
        return true; // ping, content_block_stop, message_stop and what later versions add
    }

    // 0 with the reply filled, or -1 with the message for a reply that
    // cannot be used.
    int finish(tw_reply *reply) {
        if (stop_reason_ == "max_tokens" && !calls_.empty()) {
            tw_buf_printf(err_, "%s: the reply reached max_tokens (%d) inside a tool call", kWho, kMaxTokens);
            return -1;
        }
        if (text_.empty() && calls_.empty()) {
            tw_buf_printf(err_, "%s: stream ended with no answer (stop_reason %s)", kWho,
                          stop_reason_.empty() ? "none" : stop_reason_.c_str());
            return -1;
        }
        for (std::size_t i = 0; i < calls_.size(); ++i)
            if (calls_[i].arguments.empty()) calls_[i].arguments = whole_input_.count(i) ? whole_input_[i] : "{}";
        reply->status = 200;
        // Input read from the cache and input written to it are input too.
        reply->prompt_tokens = input_ + cache_read_ + cache_written_;
        reply->completion_tokens = output_;
        tw_logf("usage", "%s: input %ld (%ld read from the cache, %ld written to it), output %ld", kWho,
                reply->prompt_tokens, cache_read_, cache_written_, output_);
        if (!wire::fill_reply(reply, text_, calls_)) {
            tw_buf_printf(err_, "%s: out of memory", kWho);
            return -1;
        }
        return 0;
    }

  private:
    void tell(int kind, const char *text) {
        if (on_delta_ && text && *text) on_delta_(on_delta_ctx_, kind, text);
    }
    // message_start carries the input counts, message_delta the output so far.
    void take_usage(const mcp_json *usage) {
        if (!usage) return;
        if (long n = count(usage, "input_tokens")) input_ = n;
        if (long n = count(usage, "cache_read_input_tokens")) cache_read_ = n;
        if (long n = count(usage, "cache_creation_input_tokens")) cache_written_ = n;
        if (long n = count(usage, "output_tokens")) output_ = n;
    }
    void start_block(const mcp_json *e) {
        const mcp_json *block = mcp_arg(e, "content_block");
        const char *type = mcp_arg_string(block, "type");
        if (!type || std::strcmp(type, "tool_use") != 0) return;
        const char *id = mcp_arg_string(block, "id"), *name = mcp_arg_string(block, "name");
        calls_.push_back({id ? id : "", name ? name : "", ""});
        const mcp_json *input = mcp_arg(block, "input");
        // The input usually arrives in pieces; one given whole is kept unless they follow.
        if (input && input->kind == MCP_OBJECT && input->count) whole_input_[calls_.size() - 1] = tw::json_text(input);
        call_of_block_[mcp_arg_int(e, "index", -1)] = calls_.size() - 1;
        tell(2, name);
    }
    void block_delta(const mcp_json *e) {
        const mcp_json *delta = mcp_arg(e, "delta");
        const char *type = mcp_arg_string(delta, "type");
        if (!type) return;
        if (!std::strcmp(type, "text_delta")) {
            const char *text = mcp_arg_string(delta, "text");
            if (text) text_ += text;
            tell(1, text);
        } else if (!std::strcmp(type, "thinking_delta")) {
            tell(3, mcp_arg_string(delta, "thinking"));
        } else if (!std::strcmp(type, "input_json_delta")) {
            auto slot = call_of_block_.find(mcp_arg_int(e, "index", -1));
            const char *piece = mcp_arg_string(delta, "partial_json");
            if (slot != call_of_block_.end() && piece) calls_[slot->second].arguments += piece;
        }
    }

  private:
    tw_buf *err_;
    tw_delta_fn on_delta_;
    void *on_delta_ctx_;
    std::string text_, stop_reason_;
    std::vector<wire::Call> calls_;
    std::map<int, std::size_t> call_of_block_;
    std::map<std::size_t, std::string> whole_input_;
    long input_ = 0, cache_read_ = 0, cache_written_ = 0, output_ = 0;
};

int exchange(const tw_conv &conv, tw_reply *reply, tw_buf *err, tw_delta_fn on_delta, void *on_delta_ctx) {
    wire::Settings settings;
    if (wire::read_settings(g_host, kWho, "https://api.anthropic.com/v1/messages", "/v1/messages", settings, err) != 0)
        return -1;
    wire::Post post{kWho, settings.url, request_body(conv, settings.model),
                    std::string("anthropic-version: ") + kApiVersion + "\n"};
    if (!settings.key.empty()) post.headers += "x-api-key: " + settings.key + "\n";
    Reading reading(err, on_delta, on_delta_ctx);
    wire::Answer answer;
    if (wire::post_events(post, [&](std::string_view data) { return reading.event(data); }, answer, err) != 0)
        return -1;
    if (answer.status < 200 || answer.status > 299) {
        reply->status = answer.status;
        reply->text = strdup(answer.body.c_str());
        return reply->text ? 0 : -1;
    }
    return reading.finish(reply);
}

int anthropic_stream(void *, const tw_conv *conv, tw_reply *reply, tw_buf *err, tw_delta_fn on_delta,
                     void *on_delta_ctx) {
    if (!conv || !reply) return -1;
    try {
        return exchange(*conv, reply, err, on_delta, on_delta_ctx);
    } catch (...) {
        tw_buf_printf(err, "%s: out of memory", kWho);
        return -1;
    }
}

// The whole reply is the stream without anyone watching it.
int anthropic_send(void *ctx, const tw_conv *conv, tw_reply *reply, tw_buf *err) {
    return anthropic_stream(ctx, conv, reply, err, nullptr, nullptr);
}

int anthropic_init(tw_host *host) {
    g_host = host;
    tw_transport transport = {anthropic_send, anthropic_stream, nullptr};
    return tw_host_add_transport(host, kWho, transport);
}

const tw_plugin_desc kDescriptor = {TW_PLUGIN_ABI, kWho, "the Messages API, with prompt caching",
                                    anthropic_init};

} // namespace

extern "C" __attribute__((visibility("default"))) const tw_plugin_desc *tw_plugin_describe(void) {
    return &kDescriptor;
}
