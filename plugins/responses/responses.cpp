// The responses transport plugin: the conversation as a Responses API
// request (system prompt as instructions, messages, function calls and
// their outputs as input items), sent whole each time with nothing stored
// on the server, and the streamed events read back into a reply.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "libmcp.h"
#include "platform/json.hpp"
#include "platform/json_text.hpp"
#include "tarnwick.h"
#include "wire/calls.hpp"
#include "wire/collected.hpp"
#include "wire/exchange.hpp"

namespace {

constexpr const char *kWho = "responses";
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

// Reads the events of one response.
class ResponseReading : public wire::Reading {
  public:
    ResponseReading(tw_buf *err, tw_delta_fn on_delta, void *on_delta_ctx)
        : Reading(kWho, err, on_delta, on_delta_ctx) {}

    int finish(tw_reply *reply) override {
        if (ended_.empty()) {
            tw_buf_printf(err_, "%s: stream ended before the response was complete", kWho);
            return -1;
        }
        if (!incomplete_.empty() && got_.has_calls()) {
            tw_buf_printf(err_, "%s: the response stopped (%s) inside a tool call", kWho, incomplete_.c_str());
            return -1;
        }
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
    bool on(std::string_view t, const mcp_json *e, std::string_view data) override {
        if (t == "response.output_text.delta") {
            got_.text(mcp_arg_string(e, "delta"));
        } else if (t == "response.reasoning_summary_text.delta" || t == "response.reasoning_text.delta") {
            got_.reasoning(mcp_arg_string(e, "delta"));
        } else if (t == "response.output_item.added" || t == "response.output_item.done") {
            take_item(e, t == "response.output_item.done");
        } else if (t == "response.function_call_arguments.delta") {
            if (auto call = call_of_item_.find(mcp_arg_int(e, "output_index", -1)); call != call_of_item_.end())
                got_.add_arguments(call->second, mcp_arg_string(e, "delta"));
        } else if (t == "response.function_call_arguments.done") {
            if (auto call = call_of_item_.find(mcp_arg_int(e, "output_index", -1)); call != call_of_item_.end())
                got_.set_arguments(call->second, mcp_arg_string(e, "arguments"));
        } else if (t == "response.completed" || t == "response.incomplete") {
            ended_ = std::string(t);
            take_usage(mcp_arg(mcp_arg(e, "response"), "usage"));
            const char *why = mcp_arg_string(mcp_arg(mcp_arg(e, "response"), "incomplete_details"), "reason");
            if (why) incomplete_ = why;
        } else if (t == "error") {
            return endpoint_error(data);
        } else if (t == "response.failed") {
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
        if (call == call_of_item_.end())
            call = call_of_item_
                       .emplace(index, got_.start_call(mcp_arg_string(item, "call_id"), mcp_arg_string(item, "name")))
                       .first;
        if (done) got_.set_arguments(call->second, mcp_arg_string(item, "arguments"));
    }
    void take_usage(const mcp_json *usage) {
        input_ = wire::count(usage, "input_tokens");
        output_ = wire::count(usage, "output_tokens");
        cached_ = wire::count(mcp_arg(usage, "input_tokens_details"), "cached_tokens");
        reasoning_ = wire::count(mcp_arg(usage, "output_tokens_details"), "reasoning_tokens");
    }

    std::map<int, std::size_t> call_of_item_;
    std::string ended_, incomplete_;
    long input_ = 0, output_ = 0, cached_ = 0, reasoning_ = 0;
};

int responses_stream(void *, const tw_conv *conv, tw_reply *reply, tw_buf *err, tw_delta_fn on_delta,
                     void *on_delta_ctx) {
    ResponseReading reading(err, on_delta, on_delta_ctx);
    return wire::exchange(kApi, g_host, conv, reply, err, reading,
                          [](const tw_conv &c, const wire::Settings &settings, wire::Post &post) {
                              post.body = request_body(c, settings.model);
                              if (!settings.key.empty()) post.headers = "Authorization: Bearer " + settings.key + "\n";
                          });
}

int responses_init(tw_host *host) {
    g_host = host;
    wire::watch_cancel(host);
    tw_transport transport = {wire::send_by_stream<responses_stream>, responses_stream, nullptr};
    return tw_host_add_transport(host, kWho, transport);
}

const tw_plugin_desc kDescriptor = {TW_PLUGIN_ABI, kWho, "the Responses API, stateless", responses_init};

} // namespace

extern "C" __attribute__((visibility("default"))) const tw_plugin_desc *tw_plugin_describe(void) {
    return &kDescriptor;
}
