// The http transport plugin against the library's curl transport: the same
// request on the wire, the same reply records and failure texts for the
// same replies, one connection for a whole session, cancellation and the
// silence limit; and the real executable through a tool call with the
// plugin loaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "chat.hpp"
#include "fixtures/http_server.hpp"
#include "fixtures/ports.hpp"
#include "fixtures/testenv.hpp"
#include "frontend_support.hpp"
#include "platform/owned_buf.hpp"
#include "tarnwick.h"

namespace {

using twtest::HttpReply;

// Sends the same conversation through two tw_transport values, one filled by tw_openai_transport
// and one built by twhttp::chat_transport, and takes the first one's outcome as the reference for
// the second. The fixture owns what both share: registry, conversation, cancel flag and a local
// server whose replies a test queues, or computes in a handler, before the request goes out.
// request() drives either transport and copies the outcome into a Got, which describe() flattens
// for comparison. The last test starts the executable instead and judges its output, its requests
// and the files it leaves.
const char *const key = "sk-kept-5ecret";

// Each piece a stream showed, one line each: its kind, a space, its text.
void note_delta(void *ctx, int kind, const char *text) {
    *static_cast<std::string *>(ctx) += std::to_string(kind) + " " + text + "\n";
}

// What one request came back with, in a form two transports can be compared by.
struct Got {
    int rc = 0;
    std::string err;
    long status = 0, prompt = 0, completion = 0;
    // The calls field is built from the parsed records and calls_json is the raw text the reply
    // kept, so a difference in either shows. The deltas field stays empty for a request that does
    // not stream.
    std::string text, calls, calls_json, deltas;
};

// One string for all the fields lets a single EXPECT_EQ compare two outcomes and print both in
// full when they differ. A field added to Got must be added here too, or the comparison passes
// over it.
std::string describe(const Got &g) {
    return "rc " + std::to_string(g.rc) + " err '" + g.err + "' status " + std::to_string(g.status) + " text '" +
           g.text + "' calls " + g.calls + " json " + g.calls_json + " tokens " + std::to_string(g.prompt) + "/" +
           std::to_string(g.completion) + " deltas '" + g.deltas + "'";
}

// curl's messages carry how long a connection attempt took.
std::string without_times(const std::string &text) {
    // For example, "after 3 ms" and "after 12 ms" both become "after N ms", so two failures that
    // differ only in duration compare equal.
    return std::regex_replace(text, std::regex("after [0-9]+ ms"), "after N ms");
}

class HttpPlugin : public ::testing::Test {
  public:
    // Declared before tmpdir on purpose: members are initialised in declaration order, and tmpdir
    // needs dir.path().
    twtest::TempDir dir;
    twtest::EnvGuard tmpdir{"TMPDIR", dir.path()};
    twtest::EnvGuard no_dump{"TARNWICK_DUMP_REQUEST", std::nullopt};
    // A limit set in the developer's own environment would otherwise apply to the tests that name
    // none.
    twtest::EnvGuard default_reply_limit{"TARNWICK_MAX_REPLY_BYTES", std::nullopt};
    twtest::HttpServer server;
    tw_registry registry{};
    tw_conv conv{};
    // The library holds this flag's address between SetUp and TearDown, and one test sets it from
    // a second thread while a request runs.
    int cancel = 0;

    // Builds a conversation with all four roles, so the request body has to carry a tool call and
    // its result. The quotes in the user's text and the line break in the tool's output need
    // escaping in JSON, which brings that into the comparison of bodies.
    void SetUp() override {
        ASSERT_EQ(tw_builtin_register(&registry), 0);
        tw_openai_set_cancel(&cancel);
        tw_conv_push(&conv, "system", nullptr, "be brief");
        tw_conv_push(&conv, "user", nullptr, "list the \"files\"");
        // The message fields are plain char pointers, hence the casts. They point at string
        // literals, which must not be written to.
        tw_msg asked{};
        asked.role = const_cast<char *>("assistant");
        asked.content = const_cast<char *>("");
        asked.tool_calls = const_cast<char *>(
            "[{\"id\":\"c1\",\"type\":\"function\",\"function\":{\"name\":\"list\",\"arguments\":\"{}\"}}]");
        tw_conv_add(&conv, &asked);
        tw_msg observed{};
        observed.role = const_cast<char *>("tool");
        observed.name = const_cast<char *>("list");
        // Has to equal the id inside the assistant's tool_calls above, since that is what ties the
        // result to its call.
        observed.tool_call_id = const_cast<char *>("c1");
        observed.content = const_cast<char *>("a.txt\nb.txt");
        tw_conv_add(&conv, &observed);
    }
    void TearDown() override {
        // The flag is a member of this fixture, so the library has to let go of its address before
        // the fixture is destroyed.
        tw_openai_set_cancel(nullptr);
        tw_conv_free(&conv);
        tw_registry_free(&registry);
    }

    twhttp::Settings settings(const std::string &url) {
        twhttp::Settings s;
        s.url = url;
        s.model = "test-model";
        s.key = key;
        s.registry = &registry;
        // The model, key, registry and this limit of 20 match what library() passes. Change them
        // in both places, or the two transports no longer run under the same conditions.
        s.timeout_s = 20;
        return s;
    }
    tw_transport kept(const twhttp::Settings &s) {
        // The lambda holds its own copy of the settings, so the caller's may go away first. The
        // registry pointer inside that copy still refers to the fixture, which must outlive the
        // transport.
        return twhttp::chat_transport([s] { return s; });
    }
    tw_transport kept() { return kept(settings(server.url("/v1/chat/completions"))); }
    tw_transport library(const std::string &url) {
        tw_transport t{};
        tw_openai_transport(&t, url.c_str(), "test-model", key, &registry, 20);
        return t;
    }
    tw_transport library() { return library(server.url("/v1/chat/completions")); }

    // Runs one request and moves everything of interest into strings the Got owns, so nothing in
    // it points into the reply once that is freed. Null text and null call JSON become empty
    // strings, which means a null and an empty value compare as equal.
    Got request(const tw_transport &t, bool stream) {
        Got g;
        tw::OwnedBuf err;
        tw_reply reply{};
        g.rc = stream ? t.stream(t.ctx, &conv, &reply, err.get(), note_delta, &g.deltas)
                      : t.send(t.ctx, &conv, &reply, err.get());
        g.err = without_times(std::string(err.view()));
        g.status = reply.status;
        g.prompt = reply.prompt_tokens;
        g.completion = reply.completion_tokens;
        g.text = reply.text ? reply.text : "";
        for (std::size_t i = 0; i < reply.ncalls; ++i)
            g.calls += std::string(reply.calls[i].id) + " " + reply.calls[i].name + " " + reply.calls[i].arguments + ";";
        g.calls_json = reply.tool_calls_json ? reply.tool_calls_json : "";
        tw_reply_free(&reply);
        return g;
    }
};

TEST_F(HttpPlugin, SendsWhatTheLibrarysTransportSends) {
    const char *const compared[] = {"Content-Type", "Authorization", "User-Agent", "Accept"};
    for (bool stream : {false, true}) {
        // Drops the previous round's requests, so that sent below holds just this round's two.
        server.forget_requests();
        for (int i = 0; i < 2; ++i)
            server.push(stream ? HttpReply::sse({R"(data: {"choices":[{"delta":{"content":"ok"}}]})", "data: [DONE]"})
                               : HttpReply::json(R"({"choices":[{"message":{"content":"ok"}}]})"));
        // The order matters: the library goes first, so sent[0] is the reference and sent[1] the
        // plugin's request.
        request(library(), stream);
        request(kept(), stream);
        auto sent = server.requests();
        ASSERT_EQ(sent.size(), 2u) << stream;
        EXPECT_EQ(sent[1].method, sent[0].method) << stream;
        EXPECT_EQ(sent[1].target, sent[0].target) << stream;
        EXPECT_EQ(sent[1].body, sent[0].body) << stream;
        EXPECT_NE(sent[0].body.find("\"stream_options\""), stream ? std::string::npos : 0) << stream;
        for (const char *name : compared)
            EXPECT_EQ(sent[1].header(name), sent[0].header(name)) << stream << " " << name;
        // Equal headers could also both be absent or both be wrong, so the value itself is pinned
        // once here.
        EXPECT_EQ(sent[1].header("Authorization"), std::string("Bearer ") + key);
    }
}

// One reply situation in both its forms. A null max_reply_bytes means the case runs without a
// limit in the environment.
struct ReplyCase {
    const char *name;
    HttpReply whole, streamed;
    const char *max_reply_bytes = nullptr;
    bool sent = true; // false: the request fails before it is made
};

TEST_F(HttpPlugin, ReadsRepliesAsTheLibrarysTransportReadsThem) {
    // The two chunks split one call's arguments: {"path": comes first and "a.txt"} second, joining
    // to {"path":"a.txt"} as in the unstreamed form. The second chunk carries no id or name, just
    // index 0, so the index is what links it to the first.
    const std::string call_chunk =
        R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c2","function":{"name":"read","arguments":"{\"path\":"}}]}}]})";
    const std::string args_chunk =
        R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"a.txt\"}"}}]}}]})";
    HttpReply cut = HttpReply::json(R"({"choices":[{"message":{"content":"a long answer cut short"}}]})");
    cut.close_mid_body = true;
    HttpReply cut_stream = HttpReply::sse({R"(data: {"choices":[{"delta":{"content":"half"}}]})"});
    cut_stream.close_mid_body = true;
    // The table holds no expected outcomes, because the library's result is the expectation. In
    // too_large the whole reply is 52 bytes against a limit of 16, while its content is just 12
    // characters, so a limit counted on the content alone would not be reached.
    const ReplyCase cases[] = {
        {"answer",
         HttpReply::json(R"({"choices":[{"message":{"content":"done"}}],"usage":{"prompt_tokens":9,"completion_tokens":2}})"),
         HttpReply::sse({R"(data: {"choices":[{"delta":{"reasoning_content":"hmm"}}]})",
                         R"(data: {"choices":[{"delta":{"content":"do"}}]})",
                         R"(data: {"choices":[{"delta":{"content":"ne"}}]})",
                         R"(data: {"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":2}})", "data: [DONE]"})},
        {"tool_call",
         HttpReply::json(R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"c2","type":"function",)"
                         R"("function":{"name":"read","arguments":"{\"path\":\"a.txt\"}"}}]}}]})"),
         HttpReply::sse({call_chunk, args_chunk, "data: [DONE]"})},
        {"status_with_message", HttpReply::json(R"({"error":{"message":"bad key"}})", 401),
         HttpReply::json(R"({"error":{"message":"bad key"}})", 401)},
        {"not_json", HttpReply::text(200, "<html>gateway</html>"), HttpReply::text(200, "<html>gateway</html>")},
        {"provider_error", HttpReply::json(R"({"error":{"message":"quota exceeded"}})"),
         HttpReply::sse({"data: {\"choices\":[]}", "data: [DONE]"})},
        {"cut_short", cut, cut_stream},
        {"too_large", HttpReply::json(R"({"choices":[{"message":{"content":"far too long"}}]})"),
         HttpReply::sse({R"(data: {"choices":[{"delta":{"content":"far too long"}}]})"}), "16"},
        {"limit_not_a_number", HttpReply::json("{}"), HttpReply::sse({}), "lots", false},
    };
    for (const auto &c : cases) {
        // Lives for one case, so a limit such as 16 or "lots" does not carry over into the next.
        twtest::EnvGuard limit("TARNWICK_MAX_REPLY_BYTES",
                               c.max_reply_bytes ? std::optional<std::string>(c.max_reply_bytes) : std::nullopt);
        for (bool stream : {false, true}) {
            // One reply for each transport. When the request fails before it is made nothing is
            // queued, since an unfetched reply would stay behind for a later request.
            for (int i = 0; c.sent && i < 2; ++i) server.push(stream ? c.streamed : c.whole);
            Got from_library = request(library(), stream);
            Got from_plugin = request(kept(), stream);
            std::string label = std::string(c.name) + (stream ? " streamed" : " whole");
            EXPECT_EQ(describe(from_plugin), describe(from_library)) << label;
        }
    }
}

TEST_F(HttpPlugin, UnreachableEndpointReadsAsTheLibrarysTransportSaysIt) {
    // No server is started on this port, so the connection attempt itself fails.
    const std::string url = "http://127.0.0.1:" + std::to_string(twtest::free_port()) + "/v1/chat/completions";
    for (bool stream : {false, true}) {
        Got from_library = request(library(url), stream);
        Got from_plugin = request(kept(settings(url)), stream);
        EXPECT_EQ(from_plugin.err, from_library.err) << stream;
        // Equal texts could both be empty, so the wording is checked as well. In curl, 7 is the
        // exit code for a failed connection.
        EXPECT_NE(from_plugin.err.find("the endpoint cannot be reached: curl: (7) "), std::string::npos)
            << from_plugin.err;
    }
}

// Both take the proxy from http_proxy, and both leave it out for the hosts
// no_proxy names.
TEST_F(HttpPlugin, GoesThroughTheProxyTheEnvironmentNamesAsCurlDoes) {
    // An ordinary test server plays the proxy. It answers from its own queue and forwards nothing,
    // so the real server sees no request in the first round.
    twtest::HttpServer proxy;
    twtest::EnvGuard http_proxy("http_proxy", proxy.url(""));
    const HttpReply ok = HttpReply::json(R"({"choices":[{"message":{"content":"ok"}}]})");
    for (bool bypassed : {false, true}) {
        twtest::EnvGuard no_proxy("no_proxy", bypassed ? std::optional<std::string>("127.0.0.1") : std::nullopt);
        for (int i = 0; i < 2; ++i) (bypassed ? server : proxy).push(ok);
        Got from_library = request(library(), false);
        Got from_plugin = request(kept(), false);
        EXPECT_EQ(describe(from_plugin), describe(from_library)) << bypassed;
        EXPECT_EQ(from_plugin.text, "ok") << bypassed;
    }
    auto proxied = proxy.requests();
    ASSERT_EQ(proxied.size(), 2u);
    EXPECT_EQ(proxied[1].target, proxied[0].target);
    EXPECT_EQ(proxied[1].target, server.url("/v1/chat/completions")); // the absolute form a proxy gets
    // Of the four requests, the two of the first round reached the proxy and the two of the second
    // came here.
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(HttpPlugin, KeepsOneConnectionForAWholeSession) {
    server.keep_alive(true);
    // A handler answers by the request's own stream flag, so no queue has to match the alternating
    // order below.
    server.set_handler([](const twtest::HttpRequest &r) {
        if (r.body.find("\"stream\":true") != std::string::npos)
            return HttpReply::sse({R"(data: {"choices":[{"delta":{"content":"ok"}}]})", "data: [DONE]"});
        return HttpReply::json(R"({"choices":[{"message":{"content":"ok"}}]})");
    });
    // One transport is held for the whole loop, because each call of kept() builds a new one.
    tw_transport t = kept();
    for (int i = 0; i < 20; ++i) {
        // Odd rounds stream and even rounds do not, so the connection has to survive the change
        // between the two kinds in both directions.
        Got g = request(t, i % 2 == 1);
        ASSERT_EQ(g.rc, 0) << i << ": " << g.err;
        EXPECT_EQ(g.text, "ok") << i;
    }
    EXPECT_EQ(server.request_count(), 20u);
    EXPECT_EQ(server.connections(), 1u);
    // The library's transport, one curl per request, opens one for each.
    request(library(), false);
    request(library(), true);
    // The one connection kept above plus one for each of the two library requests.
    EXPECT_EQ(server.connections(), 3u);
}

TEST_F(HttpPlugin, CancellingEndsARequestThatWaits) {
    for (bool stream : {false, true}) {
        // The first round leaves the flag at 1, which would cancel the second before it had waited
        // for anything. A plain write will do, as no other thread is running here.
        cancel = 0;
        // Without this, wait_requests(1) would count the first round's request and return at once.
        server.forget_requests();
        server.push(HttpReply::silence());
        std::thread operator_presses_ctrl_c([&] {
            // Waits for the request to arrive, so the cancellation meets a transport already
            // waiting for its reply. The store is atomic because the request is running on the
            // main thread meanwhile.
            if (server.wait_requests(1, 10000)) __atomic_store_n(&cancel, 1, __ATOMIC_RELAXED);
        });
        Got g = request(kept(), stream);
        // The thread refers to this test's locals, and destroying a std::thread that was not
        // joined ends the program.
        operator_presses_ctrl_c.join();
        EXPECT_EQ(g.rc, -1) << stream;
        EXPECT_EQ(g.err, "cancelled") << stream;
    }
}

TEST_F(HttpPlugin, AStreamSilentPastTheLimitEnds) {
    server.push(HttpReply::silence());
    twhttp::Settings s = settings(server.url("/v1/chat/completions"));
    // Far below the 20 second timeout, so this limit is the one that ends the request. The message
    // gives it in seconds: 50 ms reads as 0.05 s.
    s.silence_ms = 50;
    Got g = request(kept(s), true);
    EXPECT_EQ(g.rc, -1);
    EXPECT_EQ(g.err, "openai: the endpoint sent nothing for 0.05 s (TARNWICK_SILENCE_SECONDS)");
}

// The executable with the plugin selected: a turn through a tool call and
// back, both requests on one connection, the key from its variable.
TEST_F(HttpPlugin, TheExecutableRunsATurnWithAToolCallOverOneConnection) {
    server.keep_alive(true);
    server.set_handler([](const twtest::HttpRequest &r) {
        bool stream = r.body.find("\"stream\":true") != std::string::npos;
        // No tool message yet means this is the turn's first request, so the model asks for echo.
        // Once the result is in the conversation, the code below gives the final answer.
        if (r.body.find("\"role\":\"tool\"") == std::string::npos) {
            if (stream)
                return HttpReply::sse({R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"e1",)"
                                       R"("function":{"name":"echo","arguments":"{\"text\":\"pong\"}"}}]}}]})",
                                       "data: [DONE]"});
            return HttpReply::json(R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"e1",)"
                                   R"("type":"function","function":{"name":"echo","arguments":"{\"text\":\"pong\"}"}}]}}]})");
        }
        bool echoed = r.body.find("pong") != std::string::npos;
        std::string answer = echoed ? "the echo said pong" : "no echo";
        if (stream)
            return HttpReply::sse({R"(data: {"choices":[{"delta":{"content":")" + answer + "\"}}]}", "data: [DONE]"});
        // The raw literal stops just after the content's opening quote, so the answer lands inside
        // a JSON string unescaped and must contain no quotes or backslashes.
        return HttpReply::json(R"({"choices":[{"message":{"content":")" + answer + "\"}}]}");
    });
    fronttest::Ran run = fronttest::run_tarnwick(
        dir,
        {"--no-config", "--plugin", fronttest::build_dir() + "/plugins/http/http.so", "--transport", "http",
         "--endpoint", server.url("/v1/chat/completions"), "--model", "test-model", "--api-key-env", "KEPT_KEY",
         "--autonomous", "-p", "call echo"},
        {std::string("KEPT_KEY=") + key});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "the echo said pong\n") << run.err;
    auto sent = server.requests();
    // One request that gets the tool call and one that carries its result. The checks on sent[0]
    // below need this to hold first, hence the ASSERT.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + key);
    EXPECT_NE(sent[0].body.find("\"model\":\"test-model\""), std::string::npos);
    EXPECT_EQ(server.connections(), 1u);
    // The key went in a header and nowhere else: no transcript, log or
    // message the run left holds it.
    std::size_t files = 0;
    // The count of files shows that the search had something to read, since an empty directory
    // would pass it without a single check.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        if (!entry.is_regular_file()) continue;
        ++files;
        EXPECT_EQ(twtest::read_file(entry.path()).find(key), std::string::npos) << entry.path();
    }
    EXPECT_GT(files, 1u); // the transcript and the run log among them
}

} // namespace
