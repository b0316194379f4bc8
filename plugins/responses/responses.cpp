// The responses transport plugin: the conversation as a Responses API
// request (system prompt as instructions, messages, function calls and
// their outputs as input items), sent whole each time with nothing stored
// on the server, and the streamed events read back into a reply.
#include <cstdlib>
#include <cstring>
#include <string>

#include "responses/response_reading.hpp"
#include "libmcp.h"
#include "platform/json.hpp"
#include "platform/json_text.hpp"
#include "tarnwick.h"
#include "wire/calls.hpp"
#include "wire/collected.hpp"
#include "wire/exchange.hpp"

namespace {

using responses::kWho;
using responses::ResponseReading;
constexpr wire::Api kApi = {kWho, "https://api.openai.com/v1/responses", "/v1/responses"};

tw_host *g_host = nullptr;

// The server keeps each response only when asked to: the whole
// conversation goes with every request anyway.
bool store_on_server() {
    const char *v = std::getenv("TARNWICK_RESPONSES_STORE");
    return v && (!std::strcmp(v, "1") || !std::strcmp(v, "true") || !std::strcmp(v, "yes"));
}

std::string message_item(const char *role, const char *text) {
    return "{\"type\":\"message\",\"role\":\"" + std::string(role) + "\",\"content\":" + wire::quoted(text) + "}";
}

void add_items(std::string &input, const tw_msg &m) {
    auto add = [&](const std::string &item) { input += (input.size() > 1 ? "," : "") + item; };
    if (std::strcmp(m.role, "tool") == 0) {
        add("{\"type\":\"function_call_output\",\"call_id\":" + wire::quoted(m.tool_call_id ? m.tool_call_id : "") +
            ",\"output\":" + wire::quoted(m.content) + "}");
        return;
    }
    bool assistant = std::strcmp(m.role, "assistant") == 0;
    if (*m.content) add(message_item(assistant ? "assistant" : "user", m.content));
    for (const wire::Call &c : wire::stored_calls(m.tool_calls))
        add("{\"type\":\"function_call\",\"call_id\":" + wire::quoted(c.id) + ",\"name\":" + wire::quoted(c.name) +
            ",\"arguments\":" + wire::quoted(c.arguments) + "}");
}

std::string tools_json(const tw_registry *registry) {
    std::string out = "[";
    for (std::size_t i = 0; registry && i < registry->count; ++i) {
        const tw_tool &t = registry->tools[i];
        // Strict schemas would have to name every property as required.
        out += std::string(i ? "," : "") + "{\"type\":\"function\",\"name\":" + wire::quoted(t.name) +
               ",\"description\":" + wire::quoted(t.description ? t.description : "") +
               ",\"parameters\":" + wire::tool_schema(t) + ",\"strict\":false}";
    }
    return out + "]";
}

std::string request_body(const tw_conv &conv, const std::string &model) {
    std::string instructions, input = "[";
    for (std::size_t i = 0; i < conv.count; ++i) {
        const tw_msg &m = conv.messages[i];
        if (std::strcmp(m.role, "system") != 0)
            add_items(input, m);
        else if (*m.content)
            instructions += (instructions.empty() ? "" : "\n\n") + std::string(m.content);
    }
    std::string body =
        "{\"model\":" + wire::quoted(model) + ",\"stream\":true,\"store\":" + (store_on_server() ? "true" : "false");
    if (!instructions.empty()) body += ",\"instructions\":" + wire::quoted(instructions);
    const tw_registry *registry = tw_host_registry(g_host);
    if (registry && registry->count) body += ",\"tools\":" + tools_json(registry);
    return body + ",\"input\":" + input + "]}";
}

// The transport's context, of which only the address counts: the key
// under which the library keeps the cached and reasoning tokens this transport reports.
char g_usage_key;

int responses_stream(void *ctx, const tw_conv *conv, tw_reply *reply, tw_buf *err, tw_delta_fn on_delta,
                     void *on_delta_ctx) {
    ResponseReading reading(err, on_delta, on_delta_ctx);
    int rc = wire::exchange(kApi, g_host, conv, reply, err, reading,
                          [](const tw_conv &c, const wire::Settings &settings, wire::Post &post) {
                              post.body = request_body(c, settings.model);
                              if (!settings.key.empty()) post.headers = "Authorization: Bearer " + settings.key + "\n";
                          });
    if (rc == 0) tw_usage_details_add(ctx, reading.cached_tokens(), reading.reasoning_tokens());
    return rc;
}

int responses_init(tw_host *host) {
    g_host = host;
    wire::watch_cancel(host);
    tw_transport transport = {wire::send_by_stream<responses_stream>, responses_stream, &g_usage_key};
    return tw_host_add_transport(host, kWho, transport);
}

const tw_plugin_desc kDescriptor = {TW_PLUGIN_ABI, kWho, "the Responses API, stateless", responses_init};

} // namespace

extern "C" __attribute__((visibility("default"))) const tw_plugin_desc *tw_plugin_describe(void) {
    return &kDescriptor;
}
