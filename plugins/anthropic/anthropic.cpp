// The anthropic transport plugin: the conversation as a Messages API request
// (system prompt on top, tool calls and results as content blocks, cache
// breakpoints where the next request repeats this one), the streamed events
// read back into a reply.
#include <cstring>
#include <string>
#include <vector>

#include "anthropic/message_reading.hpp"
#include "libmcp.h"
#include "platform/json.hpp"
#include "platform/json_text.hpp"
#include "tarnwick.h"
#include "wire/calls.hpp"
#include "wire/collected.hpp"
#include "wire/exchange.hpp"

namespace {

using anthropic::kMaxTokens;
using anthropic::kWho;
using anthropic::MessageReading;
constexpr wire::Api kApi = {kWho, "https://api.anthropic.com/v1/messages", "/v1/messages"};
constexpr const char *kApiVersion = "2023-06-01";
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
        // Tools report a failure of their work as output beginning with "error".
        if (std::strncmp(m.content, "error", 5) == 0) block += ",\"is_error\":true";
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

// The transport's context, of which only the address counts: the key
// under which the library keeps the cached tokens this transport reports.
char g_usage_key;

int anthropic_stream(void *ctx, const tw_conv *conv, tw_reply *reply, tw_buf *err, tw_delta_fn on_delta,
                     void *on_delta_ctx) {
    MessageReading reading(err, on_delta, on_delta_ctx);
    int rc = wire::exchange(kApi, g_host, conv, reply, err, reading,
                          [](const tw_conv &c, const wire::Settings &settings, wire::Post &post) {
                              post.body = request_body(c, settings.model);
                              post.headers = std::string("anthropic-version: ") + kApiVersion + "\n";
                              if (!settings.key.empty()) post.headers += "x-api-key: " + settings.key + "\n";
                          });
    if (rc == 0) tw_usage_details_add(ctx, reading.cached_tokens(), 0);
    return rc;
}

int anthropic_init(tw_host *host) {
    g_host = host;
    wire::watch_cancel(host);
    tw_transport transport = {wire::send_by_stream<anthropic_stream>, anthropic_stream, &g_usage_key};
    return tw_host_add_transport(host, kWho, transport);
}

const tw_plugin_desc kDescriptor = {TW_PLUGIN_ABI, kWho, "the Messages API, with prompt caching", anthropic_init};

} // namespace

extern "C" __attribute__((visibility("default"))) const tw_plugin_desc *tw_plugin_describe(void) {
    return &kDescriptor;
}
