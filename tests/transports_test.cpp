// The transport plugins for providers' native APIs, loaded as the front-end
// loads them, against loopback endpoints that speak each wire format: the
// request bodies they send, the recorded streams they read back, and whole
// turns through the real executable.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures/http_server.hpp"
#include "fixtures/recorders.hpp"
#include "fixtures/testenv.hpp"
#include "frontend_support.hpp"
#include "libmcp.h"
#include "platform/field.hpp"
#include "platform/json.hpp"
#include "platform/json_text.hpp"
#include "platform/owned_buf.hpp"
#include "tarnwick.h"

namespace {

using fronttest::build_dir;
using twtest::HttpReply;
using twtest::HttpServer;

// The configuration holds this variable's name, not the key itself. In-process tests set the value
// with an EnvGuard, and the executable gets it through its environment.
constexpr const char *kKeyVariable = "TW_TRANSPORT_TEST_KEY";
// The tests look for this exact text twice: in the request headers, where it must be, and in
// curl's argument lists, where it must not be.
constexpr const char *kKey = "sk-transport-test-secret";

// Hands the raw JSON arguments back unchanged. The in-process tests send one request and read one
// reply, so what matters to them is the tool's name, description and schema, which show up in the
// request bodies.
int echo_tool(const char *arguments, tw_buf *out, void *) { return tw_buf_puts(out, arguments); }

// One plugin loaded into a host over a registry with one tool, configured
// for the endpoint at url.
class Plugin {
  public:
    // The name serves twice: it forms the path of the shared object, and stream() later looks the
    // transport up under it, so a plugin has to register its transport under its own folder name.
    // The host is given the addresses of registry_, cancel_ and cfg_, which is why they are
    // members and not locals.
    Plugin(const std::string &name, const std::string &url) : name_(name) {
        tw_config_init(&cfg_);
        tw::copy_field(cfg_.endpoint, url);
        tw::copy_field(cfg_.model, "test-model");
        tw::copy_field(cfg_.api_key_env, kKeyVariable);
        tw_tool tool{"echo", "Echo the text.", "{\"type\":\"object\",\"properties\":{\"text\":{\"type\":\"string\"}}}",
                     0,      echo_tool,        nullptr};
        tw_registry_add(&registry_, tool);
        // The front-end's cancel flag goes to plugins as context A.
        host_ = tw_host_new(&registry_, &cancel_, nullptr);
        tw_host_set_config(host_, &cfg_);
        tw::OwnedBuf err;
        std::string path = build_dir() + "/plugins/" + name + "/" + name + ".so";
        // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
        // constructor. After a failed load the test goes on, and stream() reports rc -1 if it
        // finds no transport.
        EXPECT_EQ(tw_plugin_load(host_, path.c_str(), err.get()), 0) << err.view();
    }
    // The host goes first because it was made with the registry's address.
    ~Plugin() {
        tw_host_free(host_);
        tw_registry_free(&registry_);
    }
    // A copy would free the same host and registry twice, and its host would still point at the
    // members of the first object.
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;

    // Lets a test change settings after the load. The test that empties the model relies on this:
    // its change has to reach the plugin although tw_host_set_config has already been called.
    tw_config &config() { return cfg_; }

    // What one stream() call produced. It is also the context handed to collect(), so it carries
    // the cancel settings along with the results.
    struct Result {
        // Starts as a failure, so a missing transport shows up as -1 with an empty err and not as
        // a success.
        int rc = -1;
        std::string err;
        // Kind and text of each piece, in order of arrival. In the cases below kind 1 is answer
        // text, 2 the name of a called tool and 3 reasoning text.
        std::vector<std::pair<int, std::string>> deltas;
        bool cancel_on_delta = false; // the operator presses Ctrl-C as the first piece shows
        // Points at the Plugin's cancel_ flag, since the static collect() has no other way to
        // reach it.
        int *cancel = nullptr;
    };
    // One streamed request for conv; the reply stays for the caller to read.
    Result stream(const tw_conv &conv, tw_reply &reply, bool cancel_on_delta = false) {
        const tw_transport *t = tw_host_transport(host_, name_.c_str());
        Result r;
        r.cancel_on_delta = cancel_on_delta;
        r.cancel = &cancel_;
        // Returns the untouched Result: rc -1, no message, no deltas. The caller's comparison then
        // fails and no null pointer is called.
        if (!t || !t->stream) return r;
        tw::OwnedBuf err;
        // r is the callback's context for the length of this call, so the deltas pile up in it
        // while the transfer runs.
        r.rc = t->stream(t->ctx, &conv, &reply, err.get(), collect, &r);
        // Copied into a string because the view points into err, which is gone once this function
        // returns.
        r.err = std::string(err.view());
        return r;
    }

  private:
    // Static, so that it can be passed as a plain function pointer; the context brings back the
    // Result of the running call.
    static void collect(void *ctx, int kind, const char *text) {
        Result &r = *static_cast<Result *>(ctx);
        r.deltas.push_back({kind, text});
        // Set after the piece is stored, so the delta that triggers the cancel is still in the
        // list.
        if (r.cancel_on_delta) *r.cancel = 1;
    }
    std::string name_;
    tw_config cfg_{};
    tw_registry registry_{};
    tw_host *host_ = nullptr;
    // The flag whose address the host received. Nothing sets it back to 0, so a Plugin that has
    // been cancelled stays cancelled; the cancel test makes a new one for each case.
    int cancel_ = 0;
};

// A conversation with every kind of message: the system prompt, a task, an
// answer with two tool calls, their two results (one a failure) and a
// further task.
class Conversation {
  public:
    Conversation() {
        tw_conv_push(&conv_, "system", nullptr, "You are terse.");
        tw_conv_push(&conv_, "user", nullptr, "echo twice");
        // The fields in order are role, tool name, call id, text and the stored call array. The
        // casts are there because the fields are plain char pointers. Within the array, arguments
        // is a string that itself holds JSON, hence the two levels of escaping; the Messages API
        // test expects it unpacked into an object, the Responses test expects it kept as a string.
        tw_msg calls{const_cast<char *>("assistant"), nullptr, nullptr, const_cast<char *>("On it."),
                     const_cast<char *>(
                         "[{\"id\":\"call-a\",\"type\":\"function\",\"function\":{\"name\":\"echo\",\"arguments\":"
                         "\"{\\\"text\\\":\\\"one\\\"}\"}},{\"id\":\"call-b\",\"type\":\"function\",\"function\":"
                         "{\"name\":\"echo\",\"arguments\":\"{\\\"text\\\":\\\"two\\\"}\"}}]")};
        tw_conv_add(&conv_, &calls);
        add_result("call-a", "one");
        add_result("call-b", "error: two is taken");
        tw_conv_push(&conv_, "user", nullptr, "and now?");
    }
    ~Conversation() { tw_conv_free(&conv_); }
    Conversation(const Conversation &) = delete;
    Conversation &operator=(const Conversation &) = delete;
    const tw_conv &get() const { return conv_; }

  private:
    // Adds a tool message tied to its call by id. The text alone marks a failure: "error: two is
    // taken" has to become a block with is_error true in the Messages API body, while "one" gets
    // no such member.
    void add_result(const char *id, const char *text) {
        tw_msg m{const_cast<char *>("tool"), const_cast<char *>("echo"), const_cast<char *>(id),
                 const_cast<char *>(text), nullptr};
        tw_conv_add(&conv_, &m);
    }
    tw_conv conv_{};
};

// A task alone, behind the system prompt.
struct Task {
    // For tests that look at the reply or the error and not at how a long conversation is encoded.
    Task() {
        tw_conv_push(&conv, "system", nullptr, "You are terse.");
        tw_conv_push(&conv, "user", nullptr, "hello");
    }
    ~Task() { tw_conv_free(&conv); }
    tw_conv conv{};
};

// Gives a missing member a readable value in the failure message. "(absent)" is not valid JSON, so
// it cannot match an expected value by accident.
std::string text_of(const mcp_json *value) { return value ? tw::json_text(value) : "(absent)"; }

// Frees the reply on each way out of a test, including the early return of a failed ASSERT. It
// starts zeroed, so a call that fails before filling it leaves nothing but zeros to free.
struct ReplyGuard {
    tw_reply reply{};
    ~ReplyGuard() { tw_reply_free(&reply); }
};

// One recorded stream and what the plugin makes of it.
struct StreamCase {
    const char *name;
    HttpReply reply;
    // 0 does not mean the endpoint was content: a 401 with a body also gives 0, with that body as
    // the reply's text.
    int rc;
    std::string text;       // the answer, or the message for rc -1
    std::string calls_json; // the stored call array, "" for none
    // Compared for failing cases too, since pieces already passed on before an error stay passed
    // on.
    std::vector<std::pair<int, std::string>> deltas;
    // Compared only when rc is 0; in the failing cases the zeros are there to fill the fields.
    long prompt_tokens, completion_tokens;
};

// Runs each case against a server and a plugin of its own, so a cancelled, broken or half-read
// stream cannot affect the next one. The server has one reply queued, which matches the single
// request made.
void check_streams(const std::string &plugin_name, const std::string &path, const std::vector<StreamCase> &cases) {
    for (const StreamCase &c : cases) {
        HttpServer server;
        server.push(c.reply);
        Plugin plugin(plugin_name, server.url(path));
        Task task;
        ReplyGuard r;
        Plugin::Result result = plugin.stream(task.conv, r.reply);
        EXPECT_EQ(result.rc, c.rc) << c.name << ": " << result.err;
        EXPECT_EQ(result.deltas, c.deltas) << c.name;
        // After a failure the message is the thing to check; the reply's text, calls and counts
        // are not looked at.
        if (c.rc != 0) {
            EXPECT_EQ(result.err, c.text) << c.name;
            continue;
        }
        // A null text becomes "(null)" and fails against "", so a reply that only calls a tool
        // must still have an empty text and not a null one.
        EXPECT_EQ(r.reply.text ? r.reply.text : "(null)", c.text) << c.name;
        // Here null and empty count as the same, unlike the text above, because a reply without
        // calls may leave the field unset.
        EXPECT_EQ(r.reply.tool_calls_json ? r.reply.tool_calls_json : "", c.calls_json) << c.name;
        // No case has more than one call, so whether calls_json is empty is enough to tell the
        // expected count.
        EXPECT_EQ(r.reply.ncalls, c.calls_json.empty() ? 0u : 1u) << c.name;
        EXPECT_EQ(r.reply.prompt_tokens, c.prompt_tokens) << c.name;
        EXPECT_EQ(r.reply.completion_tokens, c.completion_tokens) << c.name;
    }
}

// ---------------------------------------------------------------- anthropic

std::string anthropic_event(const std::string &type, const std::string &fields) {
    // The type stands both in the event line and in the data. With empty fields the comma is left
    // out, so message_stop gives data: {"type":"message_stop"}. No blank line is added at the end;
    // builders that join several events in one string put it in themselves.
    return "event: " + type + "\ndata: {\"type\":\"" + type + "\"" + (fields.empty() ? "" : "," + fields) + "}";
}

// The input side of the usage comes in three separate counts which the plugin has to add up: 5,
// 100 and 20 make 125 prompt tokens. The output_tokens of 1 is an early figure that the one in
// message_end replaces, not adds to: the case ending with 4 expects 4.
std::string message_start(int input, int cache_read, int cache_written) {
    return anthropic_event("message_start", "\"message\":{\"id\":\"msg_1\",\"role\":\"assistant\",\"content\":[],"
                                            "\"usage\":{\"input_tokens\":" +
                                                std::to_string(input) +
                                                ",\"cache_read_input_tokens\":" + std::to_string(cache_read) +
                                                ",\"cache_creation_input_tokens\":" + std::to_string(cache_written) +
                                                ",\"output_tokens\":1}}");
}

// The block is passed as ready JSON, so a test can choose text, thinking or tool_use, and can give
// a tool's input empty or whole.
std::string block_start(int index, const std::string &block) {
    return anthropic_event("content_block_start", "\"index\":" + std::to_string(index) + ",\"content_block\":" + block);
}

std::string block_delta(int index, const std::string &delta) {
    return anthropic_event("content_block_delta", "\"index\":" + std::to_string(index) + ",\"delta\":" + delta);
}

// The text goes through json_string, which quotes and escapes it, so quotes or newlines in it
// cannot break the event.
std::string text_delta(int index, const std::string &text) {
    return block_delta(index, "{\"type\":\"text_delta\",\"text\":" + tw::json_string(text.c_str()) + "}");
}

// The piece is a fragment of JSON sent as a JSON string. That is why a cut such as {"te can travel
// in a well-formed event: the fragments mean something only once joined.
std::string json_delta(int index, const std::string &piece) {
    return block_delta(index,
                       "{\"type\":\"input_json_delta\",\"partial_json\":" + tw::json_string(piece.c_str()) + "}");
}

// Two events in one string, parted by the blank line that ends an SSE event. The stop reason and
// the final output count are in the first, the end of the message in the second.
std::string message_end(const std::string &stop_reason, int output) {
    return anthropic_event("message_delta", "\"delta\":{\"stop_reason\":\"" + stop_reason +
                                                "\"},\"usage\":{\"output_tokens\":" + std::to_string(output) + "}") +
           "\n\n" + anthropic_event("message_stop", "");
}

// The Messages API's answer in text: a stream that says what it is given.
HttpReply anthropic_answer(const std::string &text, int cache_read = 0) {
    // Without a cache read the reply claims 30 tokens written to the cache, with one it claims
    // none. So a call with 16 reports 7 + 16 + 0 = 23 input tokens, and a plain call reports 7 + 0
    // + 30 = 37.
    return HttpReply::sse({message_start(7, cache_read, cache_read ? 0 : 30),
                           block_start(0, "{\"type\":\"text\",\"text\":\"\"}"), text_delta(0, text),
                           anthropic_event("content_block_stop", "\"index\":0"), message_end("end_turn", 3)});
}

// One call of echo, its input in two fragments.
HttpReply anthropic_tool_call(const std::string &text) {
    std::string input = "{\"text\":" + tw::json_string(text.c_str()) + "}";
    // The cut after five characters falls inside the member name: {"tex and then t":"hi there"}.
    // Neither half parses alone, so the plugin has to collect both before it reads the input.
    return HttpReply::sse({message_start(9, 0, 0),
                           block_start(0, "{\"type\":\"tool_use\",\"id\":\"toolu_1\",\"name\":\"echo\",\"input\":{}}"),
                           json_delta(0, input.substr(0, 5)), json_delta(0, input.substr(5)),
                           anthropic_event("content_block_stop", "\"index\":0"), message_end("tool_use", 12)});
}

// Sends the full conversation once and takes the request apart. Top-level members are compared one
// by one, so their order in the body is free, while the text inside each value has to match
// exactly.
TEST(Anthropic, RequestCarriesSystemToolsBlocksAndCacheBreakpoints) {
    HttpServer server;
    server.push(anthropic_answer("fine"));
    Plugin plugin("anthropic", server.url("/v1/messages"));
    // Set after the plugin is loaded, so the header check below also shows that the variable is
    // read when the request is made and not at load time.
    twtest::EnvGuard key(kKeyVariable, kKey);
    Conversation conv;
    ReplyGuard r;
    Plugin::Result result = plugin.stream(conv.get(), r.reply);
    ASSERT_EQ(result.rc, 0) << result.err;
    // Guards the index below: with no recorded request, requests()[0] would read past the end.
    ASSERT_EQ(server.request_count(), 1u);
    const twtest::HttpRequest sent = server.requests()[0];
    EXPECT_EQ(sent.path(), "/v1/messages");
    EXPECT_EQ(sent.header("x-api-key"), kKey);
    EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
    // This API takes the key in x-api-key, so a bearer header next to it would be a second copy of
    // the key.
    EXPECT_FALSE(sent.has_header("authorization"));

    tw::JsonTree body(mcp_parse(sent.body.c_str()));
    ASSERT_TRUE(body) << sent.body;
    EXPECT_EQ(text_of(mcp_arg(body.get(), "model")), "\"test-model\"");
    EXPECT_EQ(text_of(mcp_arg(body.get(), "stream")), "true");
    // The closing brace is part of this text, so it completes whichever object it is added to. It
    // is expected in three places: the system block, the last tool and the last block of the last
    // message.
    const std::string cached = ",\"cache_control\":{\"type\":\"ephemeral\"}}";
    EXPECT_EQ(text_of(mcp_arg(body.get(), "system")), "[{\"type\":\"text\",\"text\":\"You are terse.\"" + cached + "]");
    EXPECT_EQ(text_of(mcp_arg(body.get(), "tools")),
              "[{\"name\":\"echo\",\"description\":\"Echo the text.\",\"input_schema\":{\"type\":\"object\","
              "\"properties\":{\"text\":{\"type\":\"string\"}}}" +
                  cached + "]");
    // Two results in a row are one user message, and so is the task after
    // them; the breakpoint ends the conversation so far.
    EXPECT_EQ(
        text_of(mcp_arg(body.get(), "messages")),
        "[{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"echo twice\"}]},"
        "{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"On it.\"},"
        "{\"type\":\"tool_use\",\"id\":\"call-a\",\"name\":\"echo\",\"input\":{\"text\":\"one\"}},"
        "{\"type\":\"tool_use\",\"id\":\"call-b\",\"name\":\"echo\",\"input\":{\"text\":\"two\"}}]},"
        "{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"call-a\",\"content\":\"one\"},"
        "{\"type\":\"tool_result\",\"tool_use_id\":\"call-b\",\"content\":\"error: two is taken\",\"is_error\":true},"
        "{\"type\":\"text\",\"text\":\"and now?\"" +
            cached + "]}]");
}

TEST(Anthropic, StreamsAreReadIntoReplies) {
    // Three events in one list entry, all for block 0. The thinking_delta reaches the caller as
    // kind 3; the signature_delta must produce no delta and must not leak into the answer, which
    // follows in block 1.
    const std::string thinking = block_start(0, "{\"type\":\"thinking\",\"thinking\":\"\"}") + "\n\n" +
                                 block_delta(0, "{\"type\":\"thinking_delta\",\"thinking\":\"hmm\"}") + "\n\n" +
                                 block_delta(0, "{\"type\":\"signature_delta\",\"signature\":\"c2ln\"}");
    // The failures differ by where they happen. An error event after "par" gives -1 although a
    // piece was already shown. A 401 gives 0 with the body as text, but a JSON body with a success
    // status gives -1, since a stream was expected. A stream of frame events alone is an error and
    // not an empty answer. A tool call cut off by max_tokens is refused, because its input {"te
    // could not be run, and a tool input given whole in block_start counts without any fragments.
    check_streams(
        "anthropic", "/v1/messages",
        {
            {"text in pieces, cache counted as input",
             HttpReply::sse({message_start(5, 100, 20), block_start(0, "{\"type\":\"text\",\"text\":\"\"}"),
                             "event: ping\ndata: {\"type\":\"ping\"}", text_delta(0, "Hel"), text_delta(0, "lo"),
                             message_end("end_turn", 4)}),
             0,
             "Hello",
             "",
             {{1, "Hel"}, {1, "lo"}},
             125,
             4},
            {"tool call in input_json fragments",
             anthropic_tool_call("hi there"),
             0,
             "",
             "[{\"id\":\"toolu_1\",\"type\":\"function\",\"function\":{\"name\":\"echo\",\"arguments\":"
             "\"{\\\"text\\\":\\\"hi there\\\"}\"}}]",
             {{2, "echo"}},
             9,
             12},
            {"thinking, then the answer",
             HttpReply::sse({message_start(5, 0, 0), thinking, block_start(1, "{\"type\":\"text\",\"text\":\"\"}"),
                             text_delta(1, "42"), message_end("end_turn", 8)}),
             0,
             "42",
             "",
             {{3, "hmm"}, {1, "42"}},
             5,
             8},
            {"error event mid-stream",
             HttpReply::sse(
                 {message_start(5, 0, 0), text_delta(0, "par"),
                  anthropic_event("error", "\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}")}),
             -1,
             "anthropic: endpoint error: Overloaded",
             "",
             {{1, "par"}},
             0,
             0},
            {"refusal status with the server's words",
             HttpReply::json(
                 "{\"type\":\"error\",\"error\":{\"type\":\"authentication_error\",\"message\":\"invalid x-api-key\"}}",
                 401),
             0,
             "{\"type\":\"error\",\"error\":{\"type\":\"authentication_error\",\"message\":\"invalid x-api-key\"}}",
             "",
             {},
             0,
             0},
            {"cut at max_tokens inside a tool call",
             HttpReply::sse(
                 {message_start(5, 0, 0),
                  block_start(0, "{\"type\":\"tool_use\",\"id\":\"toolu_1\",\"name\":\"echo\",\"input\":{}}"),
                  json_delta(0, "{\"te"), message_end("max_tokens", 8192)}),
             -1,
             "anthropic: the reply reached max_tokens (8192) inside a tool call",
             "",
             {{2, "echo"}},
             0,
             0},
            {"tool input given whole at the start",
             HttpReply::sse({message_start(5, 0, 0),
                             block_start(0, "{\"type\":\"tool_use\",\"id\":\"toolu_2\",\"name\":\"echo\","
                                            "\"input\":{\"text\":\"whole\"}}"),
                             message_end("tool_use", 3)}),
             0,
             "",
             "[{\"id\":\"toolu_2\",\"type\":\"function\",\"function\":{\"name\":\"echo\",\"arguments\":"
             "\"{\\\"text\\\":\\\"whole\\\"}\"}}]",
             {{2, "echo"}},
             5,
             3},
            {"nothing but the frame",
             HttpReply::sse({message_start(5, 0, 0), message_end("end_turn", 0)}),
             -1,
             "anthropic: stream ended with no answer (stop_reason end_turn)",
             "",
             {},
             0,
             0},
            {"a whole reply where a stream was asked for",
             HttpReply::json("{\"type\":\"message\",\"content\":[]}"),
             -1,
             "anthropic: endpoint sent no SSE data: {\"type\":\"message\",\"content\":[]}",
             "",
             {},
             0,
             0},
            {"not an event stream",
             HttpReply::sse({"data: {oops"}),
             -1,
             "anthropic: unreadable event: {oops",
             "",
             {},
             0,
             0},
        });
}

// The exact messages prove that the plugin stopped by itself: an attempt to connect would have
// ended in a different error.
TEST(Anthropic, SettingsThatCannotWorkAreRefusedBeforeAnyRequest) {
    struct Case {
        const char *endpoint, *model, *message;
    };
    // Both base URLs lead to the same advice by different additions: one ending in /v1 needs only
    // /messages, a bare host needs /v1/messages. The third case has a good endpoint, so the empty
    // model is what gets reported.
    const Case cases[] = {
        {"http://127.0.0.1:9/v1", "m",
         "anthropic: endpoint http://127.0.0.1:9/v1 is a base URL: the full URL is needed, e.g. "
         "http://127.0.0.1:9/v1/messages"},
        {"http://127.0.0.1:9", "m",
         "anthropic: endpoint http://127.0.0.1:9 is a base URL: the full URL is needed, e.g. "
         "http://127.0.0.1:9/v1/messages"},
        {"http://127.0.0.1:9/v1/messages", "",
         "anthropic: no model: set model in the configuration or pass --model NAME"},
    };
    for (const Case &c : cases) {
        Plugin plugin("anthropic", c.endpoint);
        // The constructor filled in "test-model"; this replaces it before the request, which is
        // when the settings are checked.
        tw::copy_field(plugin.config().model, c.model);
        Task task;
        ReplyGuard r;
        Plugin::Result result = plugin.stream(task.conv, r.reply);
        EXPECT_EQ(result.rc, -1) << c.endpoint;
        EXPECT_EQ(result.err, c.message);
    }
}

TEST(Anthropic, AnUnreachableEndpointIsSaidSo) {
    // A server is started only to be given a port and is gone at the end of the inner scope. The
    // number outlives it and then leads to a port where that server no longer listens.
    int port;
    {
        HttpServer gone;
        port = gone.port();
    }
    Plugin plugin("anthropic", "http://127.0.0.1:" + std::to_string(port) + "/v1/messages");
    Task task;
    ReplyGuard r;
    Plugin::Result result = plugin.stream(task.conv, r.reply);
    EXPECT_EQ(result.rc, -1);
    // A search and not a comparison, because what follows the last colon is the reason for the
    // failed connection, whose wording is not fixed here.
    EXPECT_NE(result.err.find("anthropic: stream failed for http://127.0.0.1:" + std::to_string(port) +
                              "/v1/messages: the endpoint cannot be reached: "),
              std::string::npos)
        << result.err;
}

// The run log of the one session in dir's sessions directory.
std::string session_log(const twtest::TempDir &dir) {
    std::string text;
    // Entries without a session.log are passed over. The logs of several sessions would be joined,
    // so the result is one run's log only while the directory has seen one run.
    for (const std::string &id : twtest::names_in(dir.file(".tarnwick/logs")))
        if (twtest::file_exists(dir.file(".tarnwick/logs/" + id + "/session.log")))
            text += twtest::read_file(dir.file(".tarnwick/logs/" + id + "/session.log"));
    return text;
}

// A whole turn through the executable: the plugin loads from the
// executable's own folder, the tool runs, its result goes back as a
// tool_result block, the answer streams out, and the key never shows in a
// command line.
TEST(Anthropic, TheExecutableRunsATurnWithAToolCall) {
    twtest::TempDir dir;
    // The recording curl is put first by way of PATH in the child's environment below, so the test
    // can look at the arguments and files of each transfer.
    twtest::Recorders recorders(dir.path());
    ASSERT_TRUE(recorders.add_curl());
    HttpServer server;
    // Chooses by content and not by count: a body with a tool_result gets the final answer, any
    // other gets the tool call. A turn that failed to send the result back would therefore keep
    // being asked for the tool.
    server.set_handler([](const twtest::HttpRequest &r) {
        return r.body.find("\"tool_result\"") == std::string::npos ? anthropic_tool_call("from the model")
                                                                   : anthropic_answer("relayed", 16);
    });
    fronttest::Ran run = fronttest::run_tarnwick(dir,
                                                 {"--no-config", "--transport", "anthropic", "--endpoint",
                                                  server.url("/v1/messages"), "--model", "claude-x", "--api-key-env",
                                                  kKeyVariable, "--autonomous", "-p", "echo something"},
                                                 {std::string(kKeyVariable) + "=" + kKey, "PATH=" + recorders.path()});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "relayed\n");
    // The total covers both requests: 9 + 12 for the tool call and 7 + 16 + 3 for the answer, 21 +
    // 26 = 47. Tokens read from the cache are counted.
    EXPECT_NE(run.err.find("2 request(s), 1 tool call(s), 47 token(s)"), std::string::npos) << run.err;
    // The 23 is 7 fresh tokens plus the 16 read from the cache, and the log names the cached part
    // separately.
    EXPECT_NE(session_log(dir).find("anthropic: input 23 (16 read from the cache, 0 written to it), output 3"),
              std::string::npos);
    ASSERT_EQ(server.request_count(), 2u);
    const std::string second = server.requests()[1].body;
    // Shows that the two input fragments were joined, stored, and sent back as an object under the
    // id the model gave.
    EXPECT_NE(second.find("{\"type\":\"tool_use\",\"id\":\"toolu_1\",\"name\":\"echo\",\"input\":{\"text\":\"from the "
                          "model\"}}"),
              std::string::npos)
        << second;
    // The tool result is the last block of the conversation here, so it carries the cache
    // breakpoint. The content is the bare text because the executable's own echo answers, not
    // echo_tool above.
    EXPECT_NE(second.find("{\"type\":\"tool_result\",\"tool_use_id\":\"toolu_1\",\"content\":\"from the "
                          "model\",\"cache_control\":{\"type\":\"ephemeral\"}}"),
              std::string::npos)
        << second;
    std::vector<twtest::Record> curls = recorders.records("curl");
    // One curl process for each request; fewer would mean that a transfer went past the recorder
    // and its arguments were not checked.
    ASSERT_EQ(curls.size(), 2u);
    for (const twtest::Record &r : curls) {
        EXPECT_FALSE(r.argv_has(kKey)) << r.args_text();
        EXPECT_EQ(r.modes.size(), 2u) << r.args_text(); // the body and the headers, both private
        // rfind with position 0 tests only the start of the string, so each recorded file must
        // have mode 600, readable and writable by its owner alone, whatever text follows.
        for (const std::string &mode : r.modes) EXPECT_EQ(mode.rfind("600 ", 0), 0u) << mode;
    }
}

// ---------------------------------------------------------------- responses

std::string responses_event(const std::string &type, const std::string &fields) {
    return "event: " + type + "\ndata: {\"type\":\"" + type + "\"" + (fields.empty() ? "" : "," + fields) + "}";
}

// Here the details are parts of the totals, not additions to them: with 40 input and 32 cached the
// prompt count stays 40, and 5 reasoning tokens are within the 9 output tokens. The Messages API's
// cache counts, by contrast, are added up.
std::string completed(int input, int cached, int output, int reasoning) {
    return responses_event("response.completed",
                           "\"response\":{\"id\":\"resp_1\",\"status\":\"completed\",\"usage\":{\"input_tokens\":" +
                               std::to_string(input) + ",\"input_tokens_details\":{\"cached_tokens\":" +
                               std::to_string(cached) + "},\"output_tokens\":" + std::to_string(output) +
                               ",\"output_tokens_details\":{\"reasoning_tokens\":" + std::to_string(reasoning) +
                               "},\"total_tokens\":" + std::to_string(input + output) + "}}");
}

std::string output_text(const std::string &text) {
    return responses_event("response.output_text.delta", "\"item_id\":\"msg_1\",\"output_index\":0,"
                                                         "\"content_index\":0,\"delta\":" +
                                                             tw::json_string(text.c_str()));
}

// Used for both the start and the end of a call: added comes with empty arguments, done with the
// full ones. The item has two ids, and the stored call must take call_id, call_9, since the later
// output refers to that one and not to fc_1.
std::string function_item(const char *event, const std::string &arguments) {
    return responses_event(event, "\"output_index\":0,\"item\":{\"type\":\"function_call\",\"id\":\"fc_1\","
                                  "\"call_id\":\"call_9\",\"name\":\"echo\",\"arguments\":" +
                                      tw::json_string(arguments.c_str()) + "}");
}

std::string arguments_delta(const std::string &piece) {
    return responses_event("response.function_call_arguments.delta",
                           "\"item_id\":\"fc_1\",\"output_index\":0,\"delta\":" + tw::json_string(piece.c_str()));
}

HttpReply responses_answer(const std::string &text) {
    return HttpReply::sse({responses_event("response.created", "\"response\":{\"id\":\"resp_1\"}"), output_text(text),
                           completed(11, 0, 2, 0)});
}

HttpReply responses_tool_call(const std::string &text) {
    std::string arguments = "{\"text\":" + tw::json_string(text.c_str()) + "}";
    // Cut after four characters: {"te and then xt":"hi"}. The done event repeats the whole
    // arguments after the pieces, and the stored call must hold them once, not twice.
    return HttpReply::sse({function_item("response.output_item.added", ""), arguments_delta(arguments.substr(0, 4)),
                           arguments_delta(arguments.substr(4)), function_item("response.output_item.done", arguments),
                           completed(20, 0, 6, 0)});
}

// The same conversation is sent twice with different storage settings. The first request is
// checked in full, the second only for the member that should have changed.
TEST(Responses, RequestCarriesInstructionsItemsAndNoStorage) {
    HttpServer server;
    server.push(responses_answer("fine"));
    // One queued reply for each pass of the loop below.
    server.push(responses_answer("fine"));
    Plugin plugin("responses", server.url("/v1/responses"));
    twtest::EnvGuard key(kKeyVariable, kKey);
    Conversation conv;
    // One plugin serves both passes, so the second shows that the variable is read again for each
    // request. Each guard lives for one pass and does not reach into the next.
    for (const char *store : {"", "true"}) {
        twtest::EnvGuard stored("TARNWICK_RESPONSES_STORE", store);
        ReplyGuard r;
        Plugin::Result result = plugin.stream(conv.get(), r.reply);
        ASSERT_EQ(result.rc, 0) << result.err;
    }
    ASSERT_EQ(server.request_count(), 2u);
    const twtest::HttpRequest sent = server.requests()[0];
    EXPECT_EQ(sent.path(), "/v1/responses");
    EXPECT_EQ(sent.header("authorization"), std::string("Bearer ") + kKey);
    tw::JsonTree body(mcp_parse(sent.body.c_str()));
    ASSERT_TRUE(body) << sent.body;
    EXPECT_EQ(text_of(mcp_arg(body.get(), "model")), "\"test-model\"");
    EXPECT_EQ(text_of(mcp_arg(body.get(), "stream")), "true");
    // Storage has to be refused in so many words: a body without the member would show as
    // "(absent)" and fail.
    EXPECT_EQ(text_of(mcp_arg(body.get(), "store")), "false");
    // The system prompt travels here, and so the input list below starts with the user's task.
    EXPECT_EQ(text_of(mcp_arg(body.get(), "instructions")), "\"You are terse.\"");
    // The tool's fields stand directly next to its type, and strict is sent as false.
    EXPECT_EQ(text_of(mcp_arg(body.get(), "tools")),
              "[{\"type\":\"function\",\"name\":\"echo\",\"description\":\"Echo the text.\",\"parameters\":"
              "{\"type\":\"object\",\"properties\":{\"text\":{\"type\":\"string\"}}},\"strict\":false}]");
    // Nothing is grouped in this format: the one assistant message becomes a message item and two
    // function_call items, and each result is an item of its own. The failed result carries only
    // its text, with no error flag.
    EXPECT_EQ(text_of(mcp_arg(body.get(), "input")),
              "[{\"type\":\"message\",\"role\":\"user\",\"content\":\"echo twice\"},"
              "{\"type\":\"message\",\"role\":\"assistant\",\"content\":\"On it.\"},"
              "{\"type\":\"function_call\",\"call_id\":\"call-a\",\"name\":\"echo\",\"arguments\":\"{\\\"text\\\":"
              "\\\"one\\\"}\"},"
              "{\"type\":\"function_call\",\"call_id\":\"call-b\",\"name\":\"echo\",\"arguments\":\"{\\\"text\\\":"
              "\\\"two\\\"}\"},"
              "{\"type\":\"function_call_output\",\"call_id\":\"call-a\",\"output\":\"one\"},"
              "{\"type\":\"function_call_output\",\"call_id\":\"call-b\",\"output\":\"error: two is taken\"},"
              "{\"type\":\"message\",\"role\":\"user\",\"content\":\"and now?\"}]");
    tw::JsonTree stored(mcp_parse(server.requests()[1].body.c_str()));
    EXPECT_EQ(text_of(mcp_arg(stored.get(), "store")), "true");
}

TEST(Responses, StreamsAreReadIntoReplies) {
    // Completion has to be stated: "par" without a closing event is an error even though text
    // arrived. The server's words are found at two depths, directly in an error event and under
    // response.error in response.failed. An incomplete response inside a call is refused for its
    // unfinished arguments, and the reason is passed on in the message. As with the other plugin,
    // a 401 gives rc 0 with the body as text.
    check_streams(
        "responses", "/v1/responses",
        {
            {"text in pieces with reasoning summary and usage",
             HttpReply::sse(
                 {responses_event("response.reasoning_summary_text.delta",
                                  "\"item_id\":\"rs_1\",\"output_index\":0,\"summary_index\":0,\"delta\":\"think\""),
                  output_text("Hel"), output_text("lo"), completed(40, 32, 9, 5)}),
             0,
             "Hello",
             "",
             {{3, "think"}, {1, "Hel"}, {1, "lo"}},
             40,
             9},
            {"function call in argument pieces",
             responses_tool_call("hi"),
             0,
             "",
             "[{\"id\":\"call_9\",\"type\":\"function\",\"function\":{\"name\":\"echo\",\"arguments\":"
             "\"{\\\"text\\\":\\\"hi\\\"}\"}}]",
             {{2, "echo"}},
             20,
             6},
            {"error event",
             HttpReply::sse(
                 {output_text("par"),
                  responses_event("error", "\"code\":\"server_error\",\"message\":\"The server had an error\"")}),
             -1,
             "responses: endpoint error: The server had an error",
             "",
             {{1, "par"}},
             0,
             0},
            {"failed response",
             HttpReply::sse({responses_event(
                 "response.failed", "\"response\":{\"status\":\"failed\",\"error\":{\"code\":\"rate_limit_exceeded\","
                                    "\"message\":\"Slow down\"}}")}),
             -1,
             "responses: endpoint error: Slow down",
             "",
             {},
             0,
             0},
            {"refusal status with the server's words",
             HttpReply::json("{\"error\":{\"message\":\"bad key\"}}", 401),
             0,
             "{\"error\":{\"message\":\"bad key\"}}",
             "",
             {},
             0,
             0},
            {"stream cut before completion",
             HttpReply::sse({output_text("par")}),
             -1,
             "responses: stream ended before the response was complete",
             "",
             {{1, "par"}},
             0,
             0},
            {"incomplete inside a call",
             HttpReply::sse(
                 {function_item("response.output_item.added", ""), arguments_delta("{\"te"),
                  responses_event("response.incomplete",
                                  "\"response\":{\"incomplete_details\":{\"reason\":\"max_output_tokens\"}}")}),
             -1,
             "responses: the response stopped (max_output_tokens) inside a tool call",
             "",
             {{2, "echo"}},
             0,
             0},
        });
}

// No key variable is named or set for this run, so it also covers a turn against an endpoint that
// asks for none.
TEST(Responses, TheExecutableRunsATurnWithAToolCall) {
    twtest::TempDir dir;
    HttpServer server;
    // The presence of a function_call_output decides the reply, so the answer comes only after the
    // tool's result has been sent.
    server.set_handler([](const twtest::HttpRequest &r) {
        return r.body.find("\"function_call_output\"") == std::string::npos ? responses_tool_call("from the model")
                                                                            : responses_answer("relayed");
    });
    fronttest::Ran run = fronttest::run_tarnwick(dir, {"--no-config", "--transport", "responses", "--endpoint",
                                                       server.url("/v1/responses"), "--model", "gpt-x", "--autonomous",
                                                       "-p", "echo something"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "relayed\n");
    ASSERT_EQ(server.request_count(), 2u);
    const std::string second = server.requests()[1].body;
    // Searching for both items as one string also checks that the output directly follows its call
    // and has the same call_id.
    EXPECT_NE(second.find("{\"type\":\"function_call\",\"call_id\":\"call_9\",\"name\":\"echo\",\"arguments\":"
                          "\"{\\\"text\\\":\\\"from the model\\\"}\"},{\"type\":\"function_call_output\",\"call_id\":"
                          "\"call_9\",\"output\":\"from the model\"}"),
              std::string::npos)
        << second;
}

// Ctrl-C in the middle of a stream ends the transfer soon, whichever the
// plugin, with what the library's own transport says then.
// The cache and reasoning counts a plugin reads reach the library's usage
// details, where /status and the json outputs find them.
TEST(NativeTransports, CachedAndReasoningTokensReachTheJsonResult) {
    struct Case {
        const char *plugin, *path;
        std::vector<std::string> events;
        // The fragment runs up to the closing brace, so a changed count or an extra member at the
        // end would fail the search.
        const char *usage;
    };
    // The first case counts 5 + 30 + 12 = 47 prompt tokens and 30 + 12 = 42 cached ones, so tokens
    // written to the cache are included in both. In the second the 20 cached are already within
    // the 50. The first stream has no content_block_start, so a text delta has to be accepted
    // without one.
    const Case cases[] = {
        {"anthropic", "/v1/messages", {message_start(5, 30, 12), text_delta(0, "hi"), message_end("end_turn", 3)},
         "\"usage\":{\"prompt_tokens\":47,\"completion_tokens\":3,\"cached_tokens\":42,\"reasoning_tokens\":0}"},
        {"responses", "/v1/responses", {output_text("hi"), completed(50, 20, 7, 4)},
         "\"usage\":{\"prompt_tokens\":50,\"completion_tokens\":7,\"cached_tokens\":20,\"reasoning_tokens\":4}"},
    };
    for (const Case &c : cases) {
        twtest::TempDir dir;
        HttpServer server;
        server.push(HttpReply::sse(c.events, 200));
        fronttest::Ran run = fronttest::run_tarnwick(dir, {"--no-config", "--transport", c.plugin, "--endpoint",
                                                           server.url(c.path), "--model", "m", "--output-format",
                                                           "json", "-p", "hello"});
        EXPECT_EQ(run.code, 0) << c.plugin << ": " << run.err;
        EXPECT_NE(run.out.find(c.usage), std::string::npos) << c.plugin << ": " << run.out;
    }
}

// The cancel comes from inside the delta callback, so it is certain to arrive once the stream has
// started and before its end.
TEST(NativeTransports, CancellingMidStreamEndsTheTransfer) {
    struct Case {
        const char *plugin, *path;
        std::string first_event, later_event;
    };
    const Case cases[] = {
        {"anthropic", "/v1/messages", text_delta(0, "first"), text_delta(0, "more")},
        {"responses", "/v1/responses", output_text("first"), output_text("more")},
    };
    for (const Case &c : cases) {
        HttpServer server;
        // A stream that would go on for minutes.
        std::vector<std::string> events{c.first_event};
        // Resizing keeps the first event and fills up with 599 copies of the later one, which
        // makes the first piece recognisable below.
        events.resize(600, c.later_event);
        server.push(HttpReply::sse(events, 200));
        Plugin plugin(c.plugin, server.url(c.path));
        Task task;
        ReplyGuard r;
        Plugin::Result result = plugin.stream(task.conv, r.reply, true);
        EXPECT_EQ(result.rc, -1) << c.plugin;
        EXPECT_EQ(result.err, "cancelled") << c.plugin;
        // Stops here if nothing arrived, because front() on an empty list is undefined. The ASSERT
        // leaves the whole test, so the remaining cases are then not run.
        ASSERT_FALSE(result.deltas.empty()) << c.plugin;
        // Only the first piece is compared: how many more get through before the transfer notices
        // the flag depends on timing.
        EXPECT_EQ(result.deltas.front(), std::make_pair(1, std::string("first"))) << c.plugin;
    }
}

} // namespace
