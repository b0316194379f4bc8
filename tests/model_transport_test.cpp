// The curl transport end to end: the real curl against the loopback fixture,
// the agent loop through a tool call and back, every failure it reports, the
// key kept out of argument lists, environments, logs and dumps, and no
// temporary file left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fixtures/http_server.hpp"
#include "fixtures/ports.hpp"
#include "fixtures/recorders.hpp"
#include "fixtures/testenv.hpp"
#include "platform/child.hpp"
#include "platform/json.hpp"
#include "platform/owned_buf.hpp"
#include "tarnwick.h"

namespace {

using twtest::HttpReply;

// The tests search argument lists, environments, dumps and logs for this text, so it has to be
// something that would not turn up there by chance.
const char *const key = "sk-test-5ecret-k3y";

using Buf = tw::OwnedBuf;

// Every test gets a fresh TMPDIR that must be empty again at its end, and a
// directory for fake programs.
class Transport : public ::testing::Test {
  public:
    // The members below build on each other in declaration order: the paths need dir, mkdir needs
    // the paths, TMPDIR needs tmp, and url needs the running server. Moving one changes the order
    // of initialisation.
    twtest::TempDir dir;
    std::string tmp = dir.file("tmp");
    std::string bin = dir.file("bin");
    // Each mkdir returns 0 or -1, so the sum is 0 just when both worked. It is stored because an
    // ASSERT cannot be used while members are initialised; SetUp checks it.
    int made = ::mkdir(tmp.c_str(), 0700) + ::mkdir(bin.c_str(), 0700);
    twtest::EnvGuard tmpdir{"TMPDIR", tmp};
    twtest::EnvGuard no_dump{"TARNWICK_DUMP_REQUEST", std::nullopt};
    // The reply limit cases change this variable with plain setenv and have no clean-up of their
    // own.
    twtest::EnvGuard default_reply_limit{"TARNWICK_MAX_REPLY_BYTES", std::nullopt};
    twtest::HttpServer server;
    // Not constant on purpose: failure cases and the demo endpoint put another address here, and
    // transport() reads it when called.
    std::string url = server.url("/v1/chat/completions");
    tw_registry registry{};
    // The flag the transport watches; a value other than 0 asks it to stop. Tests set it from
    // another thread or from inside a delta callback.
    int cancel = 0;

    void SetUp() override {
        ASSERT_EQ(made, 0);
        ASSERT_EQ(tw_builtin_register(&registry), 0);
        // The library keeps this address beyond the call, so TearDown has to take it back before
        // the fixture and its flag are gone.
        tw_openai_set_cancel(&cancel);
    }
    void TearDown() override {
        tw_openai_set_cancel(nullptr);
        tw_registry_free(&registry);
        std::vector<std::string> left;
        // Looks in the fixture's own directory whatever TMPDIR says by now, since some cases point
        // the variable elsewhere.
        for (const auto &e : std::filesystem::directory_iterator(tmp)) left.push_back(e.path());
        // The streamed part is evaluated when the check fails, so front() is not called on an
        // empty vector.
        EXPECT_TRUE(left.empty()) << "left in TMPDIR: " << left.front();
    }

    // Makes a transport with its own context, so byte counts, token totals and remembered refusals
    // start anew with each call. A key of "" means no Authorization header, and a timeout of 0
    // selects the default of 180 seconds.
    tw_transport transport(const char *with_key = key, long timeout = 20) {
        tw_transport t{};
        tw_openai_transport(&t, url.c_str(), "test-model", with_key, &registry, timeout);
        return t;
    }
    // A program in bin; PATH is then bin alone unless keep_path.
    void fake(const std::string &name, const std::string &script) {
        // Writing the program does not change PATH; the failure test does that when the marker
        // file from only_bin exists. The interpreter is named by its full path and the scripts use
        // shell built-ins, so they run even with bin as the whole PATH.
        twtest::write_file(bin + "/" + name, "#!/bin/sh\n" + script, 0755);
    }
};

// One callback as it arrived. The tests expect kind 1 for answer text, 2 for the name of a tool
// being called and 3 for reasoning.
struct Delta {
    int kind;
    std::string text;
    bool operator==(const Delta &o) const { return kind == o.kind && text == o.text; }
};

// ctx must point to a std::vector<Delta>. The text is copied, so the record does not depend on how
// long the caller keeps its pointer valid.
void record_delta(void *ctx, int kind, const char *text) {
    static_cast<std::vector<Delta> *>(ctx)->push_back({kind, text});
}

// The result of one agent run: the texts are copies, and agent is kept for its request, tool call
// and token counters.
struct AgentRun {
    int rc;
    std::string answer, err;
    std::vector<Delta> deltas;
    tw_agent agent{};
};

// Runs one user input through a fresh agent, so the agent's counters start at zero each time. The
// transport is passed by value, but its copies share one context, and what the transport itself
// counts carries over between runs.
AgentRun run_agent(tw_registry &registry, tw_transport t, bool stream, const char *input = "say hi there") {
    AgentRun run;
    tw_agent_opts opts{};
    opts.steps = 4;
    // Setting on_delta is all that separates a streamed run from a whole one here.
    if (stream) {
        opts.on_delta = record_delta;
        opts.on_delta_ctx = &run.deltas;
    }
    run.agent.registry = &registry;
    run.agent.transport = t;
    run.agent.opts = &opts;
    Buf answer, err;
    run.rc = tw_agent_run(&run.agent, input, answer.get(), err.get());
    // The buffers end with this function, so their contents are copied out first.
    run.answer = std::string(answer.view());
    run.err = std::string(err.view());
    return run;
}

// Wraps a complete JSON object as the delta of one choice. For {"content":"do"} it gives data:
// {"choices":[{"index":0,"delta":{"content":"do"}}]}, without a line end.
std::string sse_chunk(const std::string &delta) { return R"(data: {"choices":[{"index":0,"delta":)" + delta + "}]}"; }

TEST_F(Transport, AgentAsksRunsTheToolAndAnswersWhole) {
    // Held in a variable because the same bytes must turn up again in the second request. The
    // escaped arguments decode to {"text":"hi there"}.
    const std::string raw_calls =
        R"([{"id":"call_1","type":"function","function":{"name":"echo","arguments":"{\"text\":\"hi there\"}"}}])";
    // Replies are queued and used up one per request: this one asks for the tool, the next one
    // gives the answer that ends the run.
    server.push(HttpReply::json(R"({"id":"r1","choices":[{"index":0,"message":{"role":"assistant","content":null,)"
                                R"("tool_calls":)" + raw_calls +
                                R"(},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":11,"completion_tokens":4}})"));
    server.push(HttpReply::json(R"({"choices":[{"message":{"role":"assistant","content":"done"}}],)"
                                R"("usage":{"prompt_tokens":20,"completion_tokens":2}})"));
    AgentRun run = run_agent(registry, transport(), false);
    ASSERT_EQ(run.rc, 0) << run.err;
    EXPECT_EQ(run.answer, "done");
    EXPECT_EQ(run.agent.requests, 2u);
    EXPECT_EQ(run.agent.tool_calls, 1u);
    // The agent adds up both replies: 11 + 20 prompt tokens here, and 4 + 2 completion tokens
    // below.
    EXPECT_EQ(run.agent.prompt_tokens, 31u);
    EXPECT_EQ(run.agent.completion_tokens, 6u);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The request after the tool call must carry the same headers as the first, the key included.
    for (const auto &r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/v1/chat/completions");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + key);
    }
    // Matches up to the start of the first tool and no further, so the set of built-in tools can
    // change without touching this test.
    EXPECT_NE(requests[0].body.find(R"({"model":"test-model","stream":false,"messages":[{"role":"user",)"
                                    R"("content":"say hi there"}],"tools":[{"type":"function")"),
              std::string::npos)
        << requests[0].body;
    // The assistant's calls go back exactly as the endpoint sent them, and
    // the observation answers the call by its id.
    EXPECT_NE(requests[1].body.find(R"({"role":"assistant","content":"","tool_calls":)" + raw_calls + "}"),
              std::string::npos)
        << requests[1].body;
    // The observation is the last message: the array closes right behind it and the tools follow.
    EXPECT_NE(requests[1].body.find(R"({"role":"tool","tool_call_id":"call_1","content":"hi there"}],"tools":)"),
              std::string::npos)
        << requests[1].body;
}

// The same exchange as above, but with the call's arguments spread over three chunks: an empty
// string, then {"text":, then "hi there"}. Both ways must lead to the same tool run and the same
// answer.
TEST_F(Transport, AgentAsksRunsTheToolAndAnswersStreamed) {
    server.push(HttpReply::sse(
        {": opening comment",
         // The usual first chunk of a tool call carries "content":null.
         sse_chunk(R"({"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_1","type":"function",)"
                   R"("function":{"name":"echo","arguments":""}}]})"),
         sse_chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"text\":"}}]})"),
         sse_chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"hi there\"}"}}]})"), "data: [DONE]"},
        5));
    // Mixes reasoning with two pieces of answer, then sends usage in a chunk whose choices are
    // empty, so reading the usage must not depend on there being a choice.
    server.push(HttpReply::sse({sse_chunk(R"({"reasoning_content":"ponder"})"), sse_chunk(R"({"content":"do"})"),
                                sse_chunk(R"({"content":"ne"})"),
                                R"(data: {"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":3}})",
                                "data: [DONE]"},
                               5));
    AgentRun run = run_agent(registry, transport(), true);
    ASSERT_EQ(run.rc, 0) << run.err;
    EXPECT_EQ(run.answer, "done");
    EXPECT_EQ(run.agent.requests, 2u);
    // Just the second stream reports usage, so the agent's sum is 9.
    EXPECT_EQ(run.agent.prompt_tokens, 9u);
    // The tool name is reported once although the call takes three chunks. The reasoning shows up
    // as a delta but is not part of the answer "done".
    const std::vector<Delta> expected = {{2, "echo"}, {3, "ponder"}, {1, "do"}, {1, "ne"}};
    EXPECT_EQ(run.deltas, expected);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.find(R"("stream":true)"), std::string::npos);
    EXPECT_EQ(requests[1].header("Authorization"), std::string("Bearer ") + key);
    // A stream has no raw array to send back, so the calls are rebuilt from the pieces, without
    // the index that the chunks carried.
    EXPECT_NE(requests[1].body.find(
                  R"({"role":"assistant","content":"","tool_calls":[{"id":"call_1","type":"function",)"
                  R"("function":{"name":"echo","arguments":"{\"text\":\"hi there\"}"}}]})"),
              std::string::npos)
        << requests[1].body;
    EXPECT_NE(requests[1].body.find(R"({"role":"tool","tool_call_id":"call_1","content":"hi there"})"),
              std::string::npos);
}

// The count of bytes sent is what the endpoint received: every request body
// of the transport, whole and streamed, an error status too; nothing for a
// transfer that never reached an endpoint, nor for other transports.
TEST_F(Transport, BytesSentAreTheBodiesTheEndpointReceived) {
    // All three runs below use copies of this transport that share its context, so their bytes add
    // up in one count.
    tw_transport t = transport();
    EXPECT_EQ(tw_openai_bytes_sent(&t), 0u);
    server.push(HttpReply::json(R"({"choices":[{"message":{"role":"assistant","content":"whole"}}]})"));
    server.push(HttpReply::sse({sse_chunk(R"({"content":"streamed"})"), "data: [DONE]"}));
    server.push(HttpReply::json(R"({"error":{"message":"slow down"}})", 429));
    EXPECT_EQ(run_agent(registry, t, false).answer, "whole");
    EXPECT_EQ(run_agent(registry, t, true).answer, "streamed");
    // The agent fails on status 429, but the body had already reached the endpoint and must be
    // counted.
    EXPECT_EQ(run_agent(registry, t, false).rc, -1);
    std::size_t received = 0;
    for (const auto &r : server.requests()) received += r.body.size();
    ASSERT_EQ(server.request_count(), 3u);
    EXPECT_EQ(tw_openai_bytes_sent(&t), received);

    tw_transport other = transport();
    EXPECT_EQ(tw_openai_bytes_sent(&other), 0u) << "each transport counts its own";
    // Nothing is expected to listen on this port, so curl cannot connect and no body leaves.
    tw_transport unreachable{};
    tw_openai_transport(&unreachable, "http://127.0.0.1:1/v1/chat/completions", "m", nullptr, &registry, 5);
    EXPECT_EQ(run_agent(registry, unreachable, false).rc, -1);
    EXPECT_EQ(tw_openai_bytes_sent(&unreachable), 0u);

    tw_mock mock;
    tw_mock_init(&mock);
    // A transport of another kind has a context of another type. The function has to notice that
    // and answer 0 instead of reading it as its own.
    tw_transport scripted{};
    tw_mock_transport(&scripted, &mock);
    EXPECT_EQ(tw_openai_bytes_sent(&scripted), 0u);
    EXPECT_EQ(tw_openai_bytes_sent(nullptr), 0u);
    tw_mock_free(&mock);
}

// Cached and reasoning tokens, whole and streamed, summed per transport;
// streams ask for their usage, and an endpoint that refuses the option is
// asked again without it, then never again.
TEST_F(Transport, UsageDetailsWholeAndStreamed) {
    // A fragment without outer braces, so that it fits both into a whole reply and into a stream
    // chunk. Of the 100 prompt tokens 64 were cached, and of the 20 completion tokens 12 went to
    // reasoning.
    const std::string details =
        R"("usage":{"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":64},)"
        R"("completion_tokens_details":{"reasoning_tokens":12}})";
    // The steps share one transport and depend on their order. The totals grow from 64 and 12 to
    // 128 and 24 and then stay, and the refusal in the fourth step decides what the later ones
    // send.
    struct Step {
        const char *name;
        bool stream;
        std::vector<HttpReply> replies;
        int rc;
        std::size_t prompt;     // the prompt tokens the agent counted: they come with the details or not at all
        long cached, reasoning; // the transport's totals afterwards
        std::vector<bool> asked_usage; // per request the step made
    } steps[] = {
        {"whole", false,
         {HttpReply::json(R"({"choices":[{"message":{"role":"assistant","content":"a"}}],)" + details + "}")}, 0, 100,
         64, 12, {false}},
        {"streamed", true,
         {HttpReply::sse({sse_chunk(R"({"content":"b"})"), R"(data: {"choices":[],)" + details + "}", "data: [DONE]"})},
         0, 100, 128, 24, {true}},
        {"without details", true, {HttpReply::sse({sse_chunk(R"({"content":"c"})"), "data: [DONE]"})}, 0, 0, 128,
         24, {true}},
        {"option refused", true,
         {HttpReply::json(R"({"error":{"message":"Unrecognized request argument supplied: stream_options"}})", 400),
          HttpReply::sse({sse_chunk(R"({"content":"d"})"), "data: [DONE]"})},
         0, 0, 128, 24, {true, false}},
        {"remembered", true, {HttpReply::sse({sse_chunk(R"({"content":"e"})"), "data: [DONE]"})}, 0, 0, 128, 24,
         {false}},
        {"other refusals fail", true, {HttpReply::json(R"({"error":{"message":"bad model"}})", 400)}, -1, 0, 128,
         24, {false}},
    };
    tw_transport t = transport();
    // Start values the call cannot leave behind unnoticed: the zeros expected below must have been
    // written by it.
    long cached = -1, reasoning = -1;
    ASSERT_EQ(tw_openai_usage_details(&t, &cached, &reasoning), 0);
    EXPECT_EQ(cached, 0);
    EXPECT_EQ(reasoning, 0);
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        // Leaves the server holding the requests of this step alone, which are then matched one by
        // one with asked_usage. The refused step makes two, the first with the option and the
        // second without.
        server.forget_requests();
        for (const auto &reply : step.replies) server.push(reply);
        AgentRun run = run_agent(registry, t, step.stream);
        EXPECT_EQ(run.rc, step.rc) << run.err;
        ASSERT_EQ(tw_openai_usage_details(&t, &cached, &reasoning), 0);
        EXPECT_EQ(cached, step.cached);
        EXPECT_EQ(reasoning, step.reasoning);
        auto requests = server.requests();
        // Both lists are indexed together below, so a different number of requests must stop the
        // test.
        ASSERT_EQ(requests.size(), step.asked_usage.size());
        for (std::size_t i = 0; i < requests.size(); ++i)
            EXPECT_EQ(requests[i].body.find(R"("stream_options":{"include_usage":true})") != std::string::npos,
                      step.asked_usage[i])
                << i;
        // Each step has a new agent, so this count covers one run, unlike the transport's totals.
        // A stream without usage leaves it at 0.
        EXPECT_EQ(run.agent.prompt_tokens, step.prompt);
    }
    // The refusal above belongs to the other transport, so this one must ask for usage again.
    tw_transport fresh = transport();
    server.push(HttpReply::sse({sse_chunk(R"({"content":"f"})"), "data: [DONE]"}));
    server.forget_requests();
    EXPECT_EQ(run_agent(registry, fresh, true).rc, 0);
    EXPECT_NE(server.requests().at(0).body.find("stream_options"), std::string::npos) << "each transport remembers its own";

    tw_mock mock;
    tw_mock_init(&mock);
    tw_transport scripted{};
    tw_mock_transport(&scripted, &mock);
    // A foreign transport gives -1 here and not zeros, so a caller can tell "no details" from
    // "none used".
    EXPECT_EQ(tw_openai_usage_details(&scripted, &cached, nullptr), -1);
    EXPECT_EQ(tw_openai_usage_details(nullptr, nullptr, nullptr), -1);
    tw_mock_free(&mock);
}

// Calls the transport's stream function directly, without an agent, so a tool name is reported but
// no tool runs.
TEST_F(Transport, DeltaKinds) {
    struct {
        const char *name;
        std::string line;
        Delta delta;
    } cases[] = {
        {"answer", sse_chunk(R"({"content":"A"})"), {1, "A"}},
        {"reasoning", sse_chunk(R"({"reasoning_content":"R"})"), {3, "R"}},
        {"tool_name_without_content_key", sse_chunk(R"({"tool_calls":[{"index":0,"id":"x","function":{"name":"list"}}]})"),
         {2, "list"}},
        {"tool_name_with_null_content", sse_chunk(R"({"content":null,"tool_calls":[{"index":0,"function":{"name":"read"}}]})"),
         {2, "read"}},
        {"answer_beside_null_reasoning", sse_chunk(R"({"content":"B","reasoning_content":null})"), {1, "B"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The second chunk gives each stream some answer text, since one that ends without an
        // answer is an error. It also adds exactly one delta of its own.
        server.push(HttpReply::sse({c.line, sse_chunk(R"({"content":"."})"), "data: [DONE]"}));
        tw_transport t = transport();
        std::vector<Delta> deltas;
        tw_conv conv{};
        tw_conv_push(&conv, "user", nullptr, "go");
        tw_reply reply{};
        Buf err;
        EXPECT_EQ(t.stream(t.ctx, &conv, &reply, err.get(), record_delta, &deltas), 0) << std::string(err.view());
        // One delta from the line under test and one from the "." chunk. A null content or
        // reasoning field that was reported as an empty delta would make three.
        ASSERT_EQ(deltas.size(), 2u);
        EXPECT_EQ(deltas[0], c.delta);
        tw_reply_free(&reply);
        tw_conv_free(&conv);
    }
}

// One failing request: how the endpoint (or the machine) misbehaves, and
// the exact message. "{url}" stands for the endpoint's URL; with prefix only
// the start is fixed (the rest is curl's own words).
struct FailCase {
    // Becomes part of the gtest test name through the lambda at the end of the list, so it must be
    // unique and made of letters, digits and underscores.
    const char *name;
    bool stream;
    // Runs before the transport is made and may queue replies, replace url, write a fake curl or
    // change the environment.
    std::function<void(Transport &)> setup;
    std::string err;
    bool prefix = false;
};

// gtest finds this function by its name and argument type when it prints a parameter. Without it a
// failing case would be shown as a dump of the struct's bytes.
void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

// WithParamInterface adds GetParam to a fixture that already has its own base class.
class TransportFailure : public Transport, public ::testing::WithParamInterface<FailCase> {};

TEST_P(TransportFailure, ReportsOneLine) {
    const FailCase &c = GetParam();
    // Empty for most cases. When set, it must live until the end of the test, because curl is
    // looked up on PATH during the call below.
    std::optional<twtest::EnvGuard> path;
    c.setup(*this);
    // A setup function has nowhere to keep a guard that outlives it, so it leaves a marker file
    // and the PATH change is made here.
    if (std::filesystem::exists(bin + "/use-bin-only")) path.emplace("PATH", bin);
    // Made after setup because it copies what setup may have changed, above all url.
    tw_transport t = transport();
    tw_conv conv{};
    tw_conv_push(&conv, "user", nullptr, "hello");
    tw_reply reply{};
    Buf err;
    int rc = c.stream ? t.stream(t.ctx, &conv, &reply, err.get(), nullptr, nullptr) : t.send(t.ctx, &conv, &reply, err.get());
    EXPECT_EQ(rc, -1);
    // The braces are escaped because they are repetition signs in a regular expression. The URL is
    // used as the replacement text.
    std::string expected = std::regex_replace(c.err, std::regex("\\{url\\}"), url);
    std::string got(err.view());
    EXPECT_EQ(c.prefix ? got.substr(0, expected.size()) : got, expected) << got;
    // Stated separately because a prefix case does not look at the tail, where the text comes from
    // curl.
    EXPECT_EQ(std::string(err.view()).find('\n'), std::string::npos);
    tw_reply_free(&reply);
    tw_conv_free(&conv);
}

// Leaves the marker that makes the test run with bin as the whole PATH. Used alone, with bin
// holding no program, it makes curl impossible to find; after fake("curl", ...) it makes the fake
// the one that runs.
void only_bin(Transport &t) { twtest::write_file(t.bin + "/use-bin-only", ""); }

// Makes the server drop the connection before the promised body is complete, which curl reports as
// error 18, a partial transfer.
HttpReply cut(HttpReply r) {
    r.close_mid_body = true;
    return r;
}

// Curl's own error numbers appear in some messages: 6 for a host that cannot be resolved, 7 for a
// failed connection, 18 for a partial transfer. Those cases compare a prefix, because the words
// after the number may differ between curl versions.
INSTANTIATE_TEST_SUITE_P(
    Messages, TransportFailure,
    ::testing::Values(
        FailCase{"whole_curl_missing", false, only_bin,
                 "openai: transfer failed for {url}: curl could not be run (posix_spawn: No such file or directory)"},
        FailCase{"stream_curl_missing", true, only_bin,
                 "openai: stream failed for {url}: curl could not be run (posix_spawn: No such file or directory)"},
        FailCase{"whole_curl_fails", false,
                 [](Transport &t) { t.server.push(cut(HttpReply::json(R"({"choices":[{"message":{"content":"x"}}]})"))); },
                 "openai: transfer failed for {url}: curl: (18) ", true},
        // curl's own line is folded into the one message, with what it means.
        FailCase{"whole_nobody_listening", false, [](Transport &t) { t.url = "http://127.0.0.1:9/v1/chat/completions"; },
                 "openai: transfer failed for {url}: the endpoint cannot be reached: curl: (7) ", true},
        FailCase{"stream_unknown_host", true, [](Transport &t) { t.url = "http://tw-no-such-host.invalid/v1/chat/completions"; },
                 "openai: stream failed for {url}: the endpoint cannot be reached: curl: (6) ", true},
        FailCase{"whole_without_status_line", false,
                 [](Transport &t) {
                     // The real curl is told to write a line break and then the status after the
                     // body. This one prints 200 without the break, so there is no status line to
                     // split off, even though it exits with 0.
                     t.fake("curl", "printf 200\n");
                     only_bin(t);
                 },
                 "openai: unparseable response (no status)"},
        FailCase{"whole_empty_output", false,
                 [](Transport &t) {
                     // A successful exit alone is not enough: without any output there is no
                     // status, and the reply cannot be read.
                     t.fake("curl", "exit 0\n");
                     only_bin(t);
                 },
                 "openai: unparseable response (no status)"},
        FailCase{"whole_provider_error", false,
                 [](Transport &t) { t.server.push(HttpReply::json(R"({"error":{"message":"quota exceeded"}})")); },
                 "openai: provider error: quota exceeded"},
        // A model that declines says so in refusal; that is no answer.
        FailCase{"whole_refusal", false,
                 [](Transport &t) {
                     // The refusal contains a line break, which must come out as a space in the
                     // one-line message.
                     t.server.push(HttpReply::json(
                         R"({"choices":[{"message":{"role":"assistant","content":null,"refusal":"I can't\nhelp"}}]})"));
                 },
                 "openai: the model refused: I can't help"},
        FailCase{"stream_refusal", true,
                 [](Transport &t) {
                     // The refusal arrives in two pieces that are joined. The empty content and
                     // the null refusal in the first chunk count neither as an answer nor as a
                     // refusal.
                     t.server.push(HttpReply::sse({sse_chunk(R"({"role":"assistant","content":"","refusal":null})"),
                                                   sse_chunk(R"({"refusal":"I can't"})"),
                                                   sse_chunk(R"({"refusal":" help"})"), "data: [DONE]"}));
                 },
                 "openai: the model refused: I can't help"},
        FailCase{"whole_not_json", false, [](Transport &t) { t.server.push(HttpReply::text(200, "<html>")); },
                 "openai: reply is not JSON: <html>"},
        FailCase{"stream_closed_mid_stream", true,
                 [](Transport &t) {
                     // Lines that carry no data are kept and quoted ahead of curl's own text, with
                     // their line break folded. The answer text "par", which did arrive, does not
                     // turn the broken stream into a success.
                     t.server.push(cut(HttpReply::sse({": still\r\nthinking", sse_chunk(R"({"content":"par"})")})));
                 },
                 "openai: stream failed for {url}: : still thinking (curl: (18) ", true},
        // An error body without a failed status.
        FailCase{"stream_error_body_instead_of_sse", true,
                 [](Transport &t) {
                     // The JSON is spread over several lines and none of them is a complete
                     // document, so the message can be found only by putting the lines together
                     // again.
                     t.server.push(HttpReply::json("{\n  \"error\": {\n    \"message\": \"bad key\"\n  }\n}\n", 200));
                 },
                 "openai: endpoint error: bad key"},
        // Some servers send their error as the one data line of an HTTP 200 stream.
        FailCase{"stream_error_as_data_line", true,
                 [](Transport &t) {
                     // The chunk has no choices and no [DONE] follows, yet the message has to name
                     // the endpoint's error rather than a missing answer.
                     t.server.push(HttpReply::sse({R"(data: {"error":{"message":"model is overloaded","code":503}})"}));
                 },
                 "openai: endpoint error: model is overloaded"},
        FailCase{"stream_empty_body", true, [](Transport &t) { t.server.push(HttpReply::json("")); },
                 "openai: endpoint sent no SSE data: (empty)"},
        FailCase{"stream_without_answer", true, [](Transport &t) { t.server.push(HttpReply::sse({"data: [DONE]"})); },
                 "openai: stream ended with no answer: (empty)"},
        FailCase{"stream_without_answer_shows_side_text", true,
                 [](Transport &t) { t.server.push(HttpReply::sse({"event: end", "data: [DONE]"})); },
                 "openai: stream ended with no answer: event: end"},
        FailCase{"stream_bad_data_line", true, [](Transport &t) { t.server.push(HttpReply::sse({"data: {oops"})); },
                 "sse: unparseable data line: {oops"},
        FailCase{"stream_too_many_tool_calls", true,
                 [](Transport &t) {
                     t.server.push(HttpReply::sse({sse_chunk(R"({"tool_calls":[{"index":9,"id":"x"}]})")}));
                 },
                 "sse: too many tool calls"},
        FailCase{"whole_reply_over_the_limit", false,
                 [](Transport &t) {
                     ::setenv("TARNWICK_MAX_REPLY_BYTES", "4096", 1);
                     // The content alone has 5000 bytes, more than the 4096 allowed.
                     t.server.push(HttpReply::json(R"({"choices":[{"message":{"content":")" + std::string(5000, 'a') +
                                                   "\"}}]}"));
                 },
                 "openai: reply larger than 4096 bytes (TARNWICK_MAX_REPLY_BYTES); nothing of it was kept"},
        FailCase{"stream_reply_over_the_limit", true,
                 [](Transport &t) {
                     ::setenv("TARNWICK_MAX_REPLY_BYTES", "4096", 1);
                     // Each line stays well below 4096 bytes, but the 100 pieces hold 10000
                     // letters in all, so the limit has to apply to the whole stream and not to a
                     // single line.
                     t.server.push(HttpReply::sse(std::vector<std::string>(
                         100, sse_chunk(R"({"content":")" + std::string(100, 'a') + "\"}"))));
                 },
                 "openai: reply larger than 4096 bytes (TARNWICK_MAX_REPLY_BYTES); nothing of it was kept"},
        FailCase{"reply_limit_not_a_number", true, [](Transport &) { ::setenv("TARNWICK_MAX_REPLY_BYTES", "64M", 1); },
                 "openai: TARNWICK_MAX_REPLY_BYTES is not a whole number of bytes from 1 up: '64M'"},
        FailCase{"whole_no_temporary_directory", false,
                 [](Transport &t) { ::setenv("TMPDIR", (t.tmp + "/missing").c_str(), 1); },
                 "openai: mkstemp: No such file or directory"},
        FailCase{"stream_no_temporary_directory", true,
                 [](Transport &t) { ::setenv("TMPDIR", (t.tmp + "/missing").c_str(), 1); },
                 "openai: mkstemp: No such file or directory"}),
    [](const auto &info) { return std::string(info.param.name); });

// The text a tool call carries in, what the tool makes of it, and what goes
// back: bytes that are not UTF-8 leave as U+FFFD, characters beyond U+FFFF
// written as surrogate pairs arrive whole.
int shout(const char *arguments, tw_buf *out, void *) {
    // Holds the parsed tree until the function returns, so that text may point into it.
    tw::JsonTree args(mcp_parse(arguments));
    const char *text = mcp_arg_string(args.get(), "text");
    tw_buf_puts(out, text ? text : "?");
    // The lone byte E9 is not valid UTF-8, and it is added on purpose: the tool hands it over raw,
    // and building the next request has to replace it.
    return tw_buf_puts(out, " caf\xe9");
}

TEST_F(Transport, LongLinesAndForeignBytes) {
    // Added to the built-in tools that SetUp registered, since the model's call below names it.
    tw_registry_add(&registry, tw_tool{"shout", "", nullptr, 0, shout, nullptr});
    // One chunk far beyond any line buffer: a call's arguments and the
    // answer each in a single data line.
    const std::string long_text(40000, 'x');
    server.push(HttpReply::sse(
        {sse_chunk(R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"shout","arguments":)"
                   R"("{\"text\":\"\ud83d\ude00 )" + long_text + R"(\"}"}}]})"),
         "data: [DONE]"}));
    server.push(HttpReply::sse({sse_chunk(R"({"content":")" + long_text + "\"}"), "data: [DONE]"}));
    AgentRun run = run_agent(registry, transport(), true);
    ASSERT_EQ(run.rc, 0) << run.err;
    EXPECT_EQ(run.answer, long_text);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Follows the text all the way round: the decoded character, all 40000 letters from one data
    // line, and the tool's stray byte now written as EF BF BD.
    EXPECT_NE(requests[1].body.find("\"content\":\"\xf0\x9f\x98\x80 " + long_text + " caf\xef\xbf\xbd\"}"),
              std::string::npos);
}

// Whole and streamed: a stream the endpoint refuses ends with its status
// and error body, not SSE.
TEST_F(Transport, HttpErrorStatusIsAReply) {
    // Sent by the server and also expected unchanged as the reply's text, because the transport
    // does not interpret an error body.
    const std::string body = R"({"error":{"message":"invalid api key"}})";
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "whole");
        server.push(HttpReply::json(body, 401));
        tw_transport t = transport();
        tw_conv conv{};
        tw_conv_push(&conv, "user", nullptr, "hi");
        tw_reply reply{};
        Buf err;
        // The result is 0 although the status is 401. A complete HTTP response is a success for
        // the transport, and judging the status is left to its caller.
        EXPECT_EQ(stream ? t.stream(t.ctx, &conv, &reply, err.get(), nullptr, nullptr)
                         : t.send(t.ctx, &conv, &reply, err.get()),
                  0);
        EXPECT_EQ(reply.status, 401);
        EXPECT_STREQ(reply.text, body.c_str());
        EXPECT_EQ(std::string(err.view()), "");
        tw_reply_free(&reply);
        tw_conv_free(&conv);

        // The first reply has been used up by the direct call, so the agent needs another. It
        // turns the status into a failure, takes the message out of the JSON and adds advice about
        // the key.
        server.push(HttpReply::json(body, 401));
        AgentRun run = run_agent(registry, transport(), stream);
        EXPECT_EQ(run.rc, -1);
        EXPECT_EQ(run.err, "agent: transport status 401: invalid api key (check the API key: the variable that "
                           "api_key_env names must hold a key this endpoint accepts)");
        EXPECT_EQ(run.answer, "");
    }
}

TEST_F(Transport, CancelKillsCurl) {
    struct {
        const char *name;
        bool stream;
        HttpReply reply;
        bool cancel_from_delta; // else from another thread once the request arrived
    } cases[] = {
        {"whole_silent_server", false, HttpReply::silence(), false},
        {"stream_silent_server", true, HttpReply::silence(), false},
        {"stream_in_the_middle", true,
         HttpReply::sse({sse_chunk(R"({"content":"a"})"), sse_chunk(R"({"content":"b"})"),
                         sse_chunk(R"({"content":"c"})")},
                        300),
         true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The case before left the flag set, which would cancel this request at once.
        cancel = 0;
        // Taken before the request starts, so that the thread below waits for this case's request
        // and not for an earlier one.
        std::size_t seen = server.request_count();
        server.push(c.reply);
        tw_transport t = transport();
        tw_conv conv{};
        tw_conv_push(&conv, "user", nullptr, "hi");
        tw_reply reply{};
        Buf err;
        // Waits until the request has arrived, so that curl is really running when the flag is
        // set. The flag is a plain int shared between threads, hence the atomic_ref. In the delta
        // case the thread ends without doing anything.
        std::thread canceller([&] {
            if (!c.cancel_from_delta && server.wait_requests(seen + 1, 10000)) std::atomic_ref<int>(cancel).store(1);
        });
        // Captures nothing, so it converts to the plain function pointer that stream expects. The
        // flag reaches it through ctx instead.
        auto on_delta = [](void *ctx, int, const char *) { std::atomic_ref<int>(*static_cast<int *>(ctx)).store(1); };
        int rc = c.stream ? t.stream(t.ctx, &conv, &reply, err.get(), on_delta, &cancel) : t.send(t.ctx, &conv, &reply, err.get());
        // The thread refers to locals of this loop, and destroying a thread that was not joined
        // ends the program.
        canceller.join();
        EXPECT_EQ(rc, -1);
        // The exact text, with nothing from curl in it, so a cancelled call can be told from a
        // failed transfer.
        EXPECT_EQ(std::string(err.view()), "cancelled");
        tw_reply_free(&reply);
        tw_conv_free(&conv);
    }
}

// A curl that records how it was started, then runs the real one.
class KeyedTransport : public Transport {
  protected:
    twtest::Recorders recorders{dir.path()};
    void SetUp() override {
        Transport::SetUp();
        // Checked here because everything these tests learn comes from the recorded runs.
        ASSERT_TRUE(recorders.add_curl());
    }
    // Declared after recorders because its value comes from there. It is in force before SetUp,
    // which runs once the whole object has been built.
    twtest::EnvGuard path{"PATH", recorders.path()};
};

TEST_F(KeyedTransport, KeyOnlyInTheAuthorizationHeader) {
    std::string dump = dir.file("dump.json");
    twtest::EnvGuard dumping("TARNWICK_DUMP_REQUEST", dump);
    // Opens the session logs under dir, where the test reads wire.jsonl and session.log once both
    // runs are over.
    ASSERT_EQ(tw_log_open(dir.path().c_str(), "keyrun"), 0);
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream" : "whole");
        if (stream) server.push(HttpReply::sse({sse_chunk(R"({"content":"ok"})"), "data: [DONE]"}));
        else server.push(HttpReply::json(R"({"choices":[{"message":{"content":"ok"}}]})"));
        // The timeout of 0 is what should show up as 180 in the command line checked below.
        AgentRun run = run_agent(registry, transport(key, 0), stream);
        ASSERT_EQ(run.rc, 0) << run.err;
        EXPECT_EQ(run.answer, "ok");

        // Proves first that the key did reach the endpoint. Without that, not finding it elsewhere
        // would mean little.
        EXPECT_EQ(server.requests().back().header("Authorization"), std::string("Bearer ") + key);
        std::vector<twtest::Record> runs = recorders.take("curl");
        ASSERT_FALSE(runs.empty()) << "curl did not run";
        std::string argv = runs[0].args_text();
        EXPECT_EQ(argv.find(key), std::string::npos) << argv;
        for (const std::string &variable : runs[0].vars) EXPECT_EQ(variable.find(key), std::string::npos);
        std::string request = twtest::read_file(dump);
        // The dump must really hold the request before the absence of the key in it says anything.
        EXPECT_NE(request.find("\"messages\":[{\"role\":\"user\""), std::string::npos);
        EXPECT_EQ(request.find(key), std::string::npos);
        // Keeps what stands before the first space of each record. The two files must be open to
        // their owner alone; the command line below likewise names two files with @, one for the
        // header and one for the body.
        std::string modes;
        for (const std::string &mode : runs[0].modes) modes += mode.substr(0, mode.find(' ')) + "\n";
        EXPECT_EQ(modes, "600\n600\n");

        // The whole command line: a timeout of 0 means 180 seconds.
        std::string files = tmp + "/tarnwick-sse-[A-Za-z0-9]{6}";
        // The arguments are joined by line breaks and must match as a whole, so an additional
        // option fails too. The header file is passed as -H @file, which keeps the key out of the
        // argument list. The four backslashes before n match one literal backslash, since curl
        // expands \n itself, and the dots of the URL are bracketed to match just themselves.
        std::string expected = std::string("-sS\n") + (stream ? "-N\n" : "") +
                               "-m\n180\n--stderr\n" + files + "\n-D\n" + files + "\n-X\nPOST\n-H\nContent-Type: application/json\n-H\n@" + files +
                               "\n--data-binary\n@" + files + "\n-w\n\\\\n%\\{http_code\\}\n" +
                               std::regex_replace(url, std::regex("[.]"), "[.]") + "\n";
        EXPECT_TRUE(std::regex_match(argv, std::regex(expected))) << argv;
    }
    std::string wire = twtest::read_file(dir.path() + "/logs/keyrun/wire.jsonl");
    // Both directions must have been logged, so that the search for the key runs over real
    // entries.
    EXPECT_NE(wire.find(R"({"dir":"request")"), std::string::npos);
    EXPECT_NE(wire.find(R"({"dir":"response")"), std::string::npos);
    EXPECT_EQ(wire.find(key), std::string::npos);
    EXPECT_EQ(twtest::read_file(dir.path() + "/logs/keyrun/session.log").find(key), std::string::npos);
}

TEST_F(KeyedTransport, NoKeyNoHeaderAndDefaultTemporaryDirectory) {
    // The cast gives both list elements the same type; with a bare nullptr the compiler could not
    // deduce one.
    for (const char *tmpdir : {"", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(tmpdir ? "TMPDIR empty" : "TMPDIR unset");
        // Replaces the fixture's TMPDIR for one round, either with an empty value or by unsetting
        // it. Both must lead to the default directory.
        twtest::EnvGuard guard("TMPDIR", tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt);
        server.push(HttpReply::json(R"({"choices":[{"message":{"content":"ok"}}]})"));
        AgentRun run = run_agent(registry, transport(""), false);
        ASSERT_EQ(run.rc, 0) << run.err;
        EXPECT_FALSE(server.requests().back().has_header("Authorization"));
        std::vector<twtest::Record> runs = recorders.take("curl");
        ASSERT_FALSE(runs.empty()) << "curl did not run";
        std::vector<std::string> files;
        // An argument that starts with @ names a file curl is to read. Without a key there is no
        // header file, so the body is the one left.
        for (const auto &a : runs[0].args)
            if (a.rfind("@", 0) == 0) files.push_back(a.substr(1));
        ASSERT_EQ(files.size(), 1u); // the body only
        EXPECT_EQ(files[0].rfind("/var/tmp/tarnwick-sse-", 0), 0u) << files[0];
        // These files lie outside the fixture's directory, which TearDown would inspect, so their
        // removal has to be checked here.
        EXPECT_FALSE(twtest::file_exists(files[0]));
    }
}

// Failures before curl runs: the request file cannot be written, or no
// descriptors are left for the pipe.
TEST_F(Transport, ShortWriteAndPipeFailures) {
    tw_conv conv{};
    // Makes the request body far larger than the 100 bytes allowed in the first attempt.
    tw_conv_push(&conv, "user", nullptr, std::string(4096, 'x').c_str());
    // Lowers one resource limit around a single send and returns the error message. Just the soft
    // limit changes, because a process may raise that again up to the hard limit.
    auto attempt = [&](int resource, rlim_t limit) {
        rlimit old;
        ::getrlimit(resource, &old);
        rlimit small = old;
        small.rlim_cur = limit;
        // Made before the limit takes effect. The checks come after it is lifted, since they might
        // themselves need to write or open something.
        tw_transport t = transport();
        tw_reply reply{};
        Buf err;
        ::setrlimit(resource, &small);
        int rc = t.send(t.ctx, &conv, &reply, err.get());
        ::setrlimit(resource, &old);
        EXPECT_EQ(rc, -1);
        tw_reply_free(&reply);
        return std::string(err.view());
    };
    // Writing past the file size limit raises SIGXFSZ, which would end the test program by
    // default. When it is ignored, the write fails with "File too large" instead.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    {
        // The body is dumped before the request file is written.
        std::string dump = dir.file("dump.json");
        twtest::EnvGuard dumping("TARNWICK_DUMP_REQUEST", dump);
        EXPECT_EQ(attempt(RLIMIT_FSIZE, 100), "openai: short write: File too large");
        // Only its existence is checked, because the same limit of 100 bytes applies to the dump
        // as well.
        EXPECT_TRUE(twtest::file_exists(dump));
    }
    std::signal(SIGXFSZ, old_handler);
    // Lowest free descriptor: the request file may use it, the pipe needs two.
    int lowest = ::open("/dev/null", O_RDONLY);
    ::close(lowest);
    // The limit is one above the highest number allowed. If the lowest free descriptor is 7, a
    // limit of 8 leaves 7 as the only one available, and a pipe needs two.
    EXPECT_EQ(attempt(RLIMIT_NOFILE, static_cast<rlim_t>(lowest) + 1), "openai: pipe: Too many open files");
    tw_conv_free(&conv);
    // Both attempts have to stop before anything is sent.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Transport, MissingArgumentsFailSilently) {
    tw_transport t{};
    // Even without a URL, model or key a context is created, so the checks below can tell a
    // missing context from missing arguments.
    tw_openai_transport(&t, nullptr, nullptr, nullptr, &registry, 0);
    ASSERT_NE(t.ctx, nullptr);
    tw_conv conv{};
    tw_reply reply{};
    Buf err;
    // Context, conversation and reply are each left out in turn. The result is -1 with no message,
    // which the empty err at the end confirms.
    EXPECT_EQ(t.send(nullptr, &conv, &reply, err.get()), -1);
    EXPECT_EQ(t.stream(nullptr, &conv, &reply, err.get(), nullptr, nullptr), -1);
    EXPECT_EQ(t.send(t.ctx, nullptr, &reply, err.get()), -1);
    EXPECT_EQ(t.stream(t.ctx, &conv, nullptr, err.get(), nullptr, nullptr), -1);
    EXPECT_EQ(std::string(err.view()), "");
}

// The demo endpoint program, when it was built: the agent talks to it
// through curl and runs the tools its script asks for.
class DemoEndpoint : public Transport {
  public:
    tw::Child endpoint;
    // Everything the program printed while starting, errors included. It is used to find the
    // address and to explain a failed start.
    std::string output;

    // Starts the program, through the words of launcher when there are
    // some; true once it printed where it listens.
    bool start(const std::string &script_path, int &exit_code, std::vector<std::string> launcher = {}) {
        tw::SpawnOptions o;
        // The launcher's words come first and the program with its arguments follows, so a
        // launcher has to be a command that runs the rest of its arguments.
        o.argv = std::move(launcher);
        // Port 0 lets the system pick a free port, so parallel runs do not collide. The program
        // then has to announce which one it got.
        for (std::string word : {std::string(TW_BUILD_DIR) + "/tarnwick-demo-endpoint", std::string("--port"),
                                 std::string("0"), std::string("--script"), script_path, std::string("--delay"),
                                 std::string("0")})
            o.argv.push_back(std::move(word));
        // Error messages go to stderr, and merging the two streams puts them into output as well.
        o.stderr_mode = tw::ChildStderr::Merge;
        std::string error;
        if (!endpoint.start(o, error)) return false;
        tw::DrainLimits limits;
        limits.silence_ms = 10000;
        // Reads until the first complete line is there, or until the program has been silent for
        // ten seconds. Returning false ends the reading but leaves the program running.
        tw::drain(endpoint, limits, [&](std::string_view piece) {
            output.append(piece);
            return output.find('\n') == std::string::npos;
        });
        std::smatch m;
        if (std::regex_search(output, m, std::regex("listening on (http://\\S+)"))) {
            // From here on transport() talks to the demo program and not to the fixture's own
            // server.
            url = m[1];
            return true;
        }
        // Without an address the program is expected to have given up, so its output is closed and
        // its exit code collected. When the program could not be started at all, exit_code stays
        // as the caller set it.
        endpoint.close_output();
        exit_code = tw::exit_code_of(endpoint.wait());
        return false;
    }
    void SetUp() override {
        // Comes before the skip, because TearDown runs for a skipped test too and works on what
        // the base class has set up.
        Transport::SetUp();
        if (!twtest::file_exists(std::string(TW_BUILD_DIR) + "/tarnwick-demo-endpoint"))
            GTEST_SKIP() << "tarnwick-demo-endpoint is not built";
    }
};

// A blank line separates the two turns of the script. {observation} stands for the tool's result
// and {user} for the input, and each user question moves on to the next turn.
TEST_F(DemoEndpoint, PlaysItsScriptThroughTheAgent) {
    std::string script = dir.file("demo.script");
    twtest::write_file(script, "# two turns\nthink checking\ntool echo {\"text\":\"hello from the demo\"}\n"
                               "answer The tool said: {observation}\n\nanswer Second turn for {user}\n");
    int exit_code = 0;
    ASSERT_TRUE(start(script, exit_code)) << output;

    AgentRun first = run_agent(registry, transport(), true);
    ASSERT_EQ(first.rc, 0) << first.err;
    EXPECT_EQ(first.answer, "The tool said: hello from the demo");
    EXPECT_EQ(first.agent.tool_calls, 1u);
    // At least three, because the answer is streamed in small pieces and the number of pieces
    // after the first does not matter here.
    ASSERT_GE(first.deltas.size(), 3u);
    EXPECT_EQ(first.deltas[0], (Delta{3, "checking"}));
    EXPECT_EQ(first.deltas[1], (Delta{2, "echo"}));
    EXPECT_EQ(first.deltas[2], (Delta{1, "The "}));

    // Asked without streaming, so one script has to serve both kinds of request.
    AgentRun second = run_agent(registry, transport(), false, "the second");
    ASSERT_EQ(second.rc, 0) << second.err;
    EXPECT_EQ(second.answer, "Second turn for the second");
    AgentRun again = run_agent(registry, transport(), false); // the script starts over
    EXPECT_EQ(again.answer, "The tool said: hello from the demo");
}

TEST_F(DemoEndpoint, ShippedScriptUsesListSearchAndEchoInOneTurn) {
    int exit_code = 0;
    ASSERT_TRUE(start(std::string(TW_TEST_SOURCE_DIR) + "/../demo/endpoint/demo.script", exit_code)) << output;
    // Created in reverse order, so a listing that just followed the order of creation would not
    // come out sorted.
    twtest::write_file(dir.file("b.txt"), "");
    twtest::write_file(dir.file("a.txt"), "");
    twtest::write_file(dir.file(".hidden"), "");
    char cwd[4096];
    // The tools run inside this process and the list tool shows the current directory, so the test
    // moves there for the run.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    AgentRun run = run_agent(registry, transport(), true);
    // Goes back before looking at the result, so that a failing check does not leave later tests
    // in a directory about to vanish.
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_EQ(run.rc, 0) << run.err;
    EXPECT_EQ(run.agent.tool_calls, 3u);
    // The listing it quotes is sorted and leaves hidden entries out.
    EXPECT_NE(run.answer.find("The list tool found:\na.txt\nb.txt\n"), std::string::npos) << run.answer;
    EXPECT_NE(run.answer.find("went through curl"), std::string::npos) << run.answer;
    EXPECT_EQ(run.answer.find(".hidden"), std::string::npos) << run.answer;
}

// The CPU time a running process has used so far, in clock ticks.
long cpu_ticks(pid_t pid) {
    // The second field of the line is the command name in parentheses, which may itself contain
    // spaces or parentheses. Cutting at the last ")" avoids miscounting the fields.
    std::string stat = twtest::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The fields after the command's closing parenthesis start with the third.
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
    // The first element is field 3, so field 14 is at 11 and field 15 at 12. A line too short to
    // hold both gives -1.
    return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : -1; // utime + stime
}

TEST_F(DemoEndpoint, WaitsInsteadOfSpinningWhenOutOfDescriptors) {
    // Serves both as the limit given to the program and as the number of clients. The program
    // already holds a few descriptors of its own, so this many clients are more than it can
    // accept.
    constexpr int descriptors = 12;
    int exit_code = 0;
    // The last "sh" becomes $0, and the program with its arguments becomes "$@". Because of exec
    // the program takes over the shell's process, so endpoint.pid() is the program itself.
    ASSERT_TRUE(start(std::string(TW_TEST_SOURCE_DIR) + "/../demo/endpoint/demo.script", exit_code,
                      {"/bin/sh", "-c", "ulimit -n " + std::to_string(descriptors) + " && exec \"$@\"", "sh"}))
        << output;
    // Takes the text after the last colon; stoi stops at the first character that is not a digit,
    // so a path behind the port does no harm.
    int port = std::stoi(url.substr(url.rfind(':') + 1));
    // Clients that send nothing hold a descriptor each, until the endpoint
    // has none left and the rest wait in the listen queue.
    std::vector<tw::Fd> clients;
    for (int i = 0; i < descriptors; ++i) clients.push_back(twtest::connect_to(port));
    const std::string fds = "/proc/" + std::to_string(endpoint.pid()) + "/fd";
    // Measuring starts when the program really has no descriptor left. Before that it would still
    // be accepting clients, and the time would say nothing about the waiting.
    ASSERT_TRUE(twtest::eventually([&] { return twtest::names_in(fds).size() >= descriptors; }));

    long before = cpu_ticks(endpoint.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    long spent = cpu_ticks(endpoint.pid()) - before;
    // A twentieth of a second of CPU time. With 100 ticks per second the bound is 5, whereas a
    // loop that retried without pause would use about 40 during the 400 milliseconds.
    EXPECT_LT(spent, sysconf(_SC_CLK_TCK) / 20) << "ticks of CPU while out of descriptors";
}

TEST_F(DemoEndpoint, RefusesABadScript) {
    std::string script = dir.file("bad.script");
    twtest::write_file(script, "tool echo {}\nsay hello\n");
    int exit_code = 0;
    EXPECT_FALSE(start(script, exit_code));
    EXPECT_EQ(exit_code, 2);
    // Compares the whole output, so the program must print this one line and nothing about
    // listening.
    EXPECT_EQ(output, "tarnwick-demo-endpoint: " + script + ": line 2: expected think, tool or answer\n");
}

} // namespace
