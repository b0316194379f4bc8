// Model requests tried again: the real curl against the loopback endpoint
// turning requests away, cutting streams and going silent; the status lines
// that announce each retry; a cancel during the wait; and the reading of
// Retry-After.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "fixtures/http_server.hpp"
#include "fixtures/testenv.hpp"
#include "model/retry.hpp"
#include "platform/owned_buf.hpp"
#include "tarnwick.h"

namespace {

using twtest::HttpReply;

// The usual attempts and settings, with waits and limits of milliseconds.
class Retry : public ::testing::Test {
  public:
    // The order of these members matters, since they are initialised from top to bottom: tmp needs
    // dir, mkdir needs tmp, and TMPDIR is pointed at the directory only once it exists. The result
    // of mkdir is kept in made because an initialiser cannot assert; SetUp checks it.
    twtest::TempDir dir;
    std::string tmp = dir.file("tmp");
    int made = ::mkdir(tmp.c_str(), 0700);
    twtest::EnvGuard tmpdir{"TMPDIR", tmp};
    twtest::HttpServer server;
    twtest::EnvGuard attempts{"TARNWICK_REQUEST_ATTEMPTS", std::nullopt};
    twtest::EnvGuard silence{"TARNWICK_SILENCE_SECONDS", std::nullopt};
    twtest::EnvGuard total{"TARNWICK_REQUEST_SECONDS", std::nullopt};
    // Read by ask at the time of the call, so a case can put another address here first.
    std::string url = server.url("/v1/chat/completions");
    std::vector<std::string> notices;
    int cancel = 0;

    void SetUp() override {
        ASSERT_EQ(made, 0);
        // Milliseconds: the wait between attempts, the silence limit, then the limit for the whole
        // request. The 800 appears as "0.8 s" in the expected errors and status lines. A wait
        // taken from Retry-After is not shortened by this.
        tw::model::set_short_waits(10, 800, 0);
        // The sink is a plain function with a context pointer, so the lambda captures nothing and
        // gets the fixture through ctx. Each line is copied into a std::string.
        tw::model::set_notice_sink(
            [](void *ctx, const char *line) { static_cast<Retry *>(ctx)->notices.push_back(line); }, this);
        tw_openai_set_cancel(&cancel);
    }
    void TearDown() override {
        // The cancel flag and the sink's context are addresses inside this fixture, so both are
        // withdrawn before the object goes away.
        tw_openai_set_cancel(nullptr);
        tw::model::set_notice_sink(nullptr, nullptr);
        tw::model::set_short_waits(0, 0, 0);
        // The directory still exists here, because members are destroyed only after TearDown. The
        // check therefore covers every attempt of the test, including cut, silent and cancelled
        // ones.
        EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "a temporary file was left behind";
    }

    struct Result {
        int rc;
        long status;
        std::string text, err;
    };
    // Sends one user message through either the streaming or the whole-reply entry point. Retries
    // happen inside that single call, so the Result describes only the final outcome.
    Result ask(bool stream) {
        tw_transport t{};
        tw_openai_transport(&t, url.c_str(), "test-model", "", nullptr, 20);
        tw_conv conv{};
        tw_conv_push(&conv, "user", nullptr, "hello");
        tw_reply reply{};
        tw::OwnedBuf err;
        int rc = stream ? t.stream(t.ctx, &conv, &reply, err.get(), nullptr, nullptr)
                        : t.send(t.ctx, &conv, &reply, err.get());
        // Text and error are copied into strings before the reply is freed below. A reply without
        // text has a null pointer, which becomes an empty string.
        Result r{rc, reply.status, reply.text ? reply.text : "", std::string(err.view())};
        tw_reply_free(&reply);
        tw_conv_free(&conv);
        return r;
    }
};

// The delta is spliced in as raw JSON without escaping, so texts given to these helpers must not
// contain quotes or backslashes. For example, answer("hello") sends a chunk whose delta is
// {"content":"hello"}, followed by the [DONE] line.
std::string chunk(const std::string &delta) { return R"(data: {"choices":[{"index":0,"delta":)" + delta + "}]}"; }
HttpReply answer(const std::string &text) { return HttpReply::sse({chunk(R"({"content":")" + text + "\"}"), "data: [DONE]"}); }
HttpReply whole_answer(const std::string &text) {
    return HttpReply::json(R"({"choices":[{"message":{"content":")" + text + "\"}}]})");
}
HttpReply turned_away(int status, const char *retry_after = nullptr) {
    HttpReply r = HttpReply::json(R"({"error":{"message":"try later"}})", status);
    if (retry_after) r.headers.push_back({"Retry-After", retry_after});
    return r;
}
// Takes the reply by value and returns the altered copy, so it can wrap any of the builders above.
HttpReply cut(HttpReply r) {
    r.close_mid_body = true;
    return r;
}
HttpReply then_silent(HttpReply r) {
    r.silent = true;
    return r;
}

// Cases fill this in by position, so the order of the fields must not change. A case that needs
// settings but not its own address passes nullptr for url.
struct RetryCase {
    const char *name;
    bool stream;
    std::vector<HttpReply> replies;
    // 0 means an HTTP reply was handed back, even one such as 503 or 400; -1 means the request
    // failed with an error text. The status is compared only when this is 0.
    int rc;
    std::string said; // the start of err, or the answer when rc is 0 and status 200
    long status;
    // The status lines; "N" stands for a jittered wait.
    std::vector<std::string> notices;
    const char *url = nullptr; // in place of the server's
    std::vector<std::pair<const char *, const char *>> settings = {};
};

// gtest finds this by argument-dependent lookup and prints the case name on failure instead of the
// bytes of the struct.
void PrintTo(const RetryCase &c, std::ostream *os) { *os << c.name; }

class RetryCases : public Retry, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryCases, TriesAgainOnlyWhenItMayHelp) {
    const RetryCase &c = GetParam();
    std::vector<std::unique_ptr<twtest::EnvGuard>> settings;
    // The guards live in the vector until the test body ends, so the settings are in force while
    // ask runs.
    for (auto [name, value] : c.settings) settings.push_back(std::make_unique<twtest::EnvGuard>(name, value));
    for (const HttpReply &r : c.replies) server.push(r);
    if (c.url) url = c.url;
    Result r = ask(c.stream);
    EXPECT_EQ(r.rc, c.rc) << r.err;
    if (c.rc == 0) {
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(c.status == 200 ? r.text : std::string(), c.status == 200 ? c.said : "");
    } else {
        // Only the start is compared, which lets a case leave out the tail of an error, such as
        // curl's own wording.
        EXPECT_EQ(r.err.substr(0, c.said.size()), c.said) << r.err;
    }
    // Jittered waits differ from run to run, so "retrying in 0.012 s (2/3)" becomes "retrying in N
    // s (2/3)" before comparing. Where the expected line names an exact wait, as "in 1 s" does for
    // Retry-After, the loop below puts the original line back so that the number is checked too.
    std::vector<std::string> shown;
    for (const std::string &line : notices)
        shown.push_back(std::regex_replace(line, std::regex("in [0-9.]+ s \\("), "in N s ("));
    std::vector<std::string> expected = c.notices;
    // Bounded by both sizes, so a missing or surplus status line fails the comparison below
    // instead of indexing past the end.
    for (std::size_t i = 0; i < expected.size() && i < notices.size(); ++i)
        if (expected[i].find("in N s") == std::string::npos) shown[i] = notices[i];
    EXPECT_EQ(shown, expected);
    if (!c.url) {
        // Each queued reply must be used by exactly one request. With an empty list this proves
        // that nothing was sent, as for the setting that is not a number. Requests to another
        // address never reach this server, so they are not counted.
        EXPECT_EQ(server.request_count(), c.replies.size());
    }
}

// In "(2/3)" the first number is the attempt about to start, so three failing attempts give two
// status lines. When the attempts run out on an error status, the last reply is returned: 502,
// 504, 503 ends with 503. The case names become test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Endpoint, RetryCases,
    ::testing::Values(
        // Retry-After is waited out in full: about two seconds in all.
        RetryCase{"rate_limited_twice_then_answered", true,
                  {turned_away(429, "1"), turned_away(429, "1"), answer("hello")}, 0, "hello", 200,
                  {"openai: 429 rate limited, retrying in 1 s (2/3)", "openai: 429 rate limited, retrying in 1 s (3/3)"}},
        RetryCase{"whole_unavailable_three_times_is_the_last_reply", false,
                  {turned_away(503), turned_away(503), turned_away(503)}, 0, "", 503,
                  {"openai: 503 unavailable, retrying in N s (2/3)", "openai: 503 unavailable, retrying in N s (3/3)"}},
        RetryCase{"stream_unavailable_three_times_is_the_last_reply", true,
                  {turned_away(502), turned_away(504), turned_away(503)}, 0, "", 503,
                  {"openai: 502 bad gateway, retrying in N s (2/3)", "openai: 504 gateway timeout, retrying in N s (3/3)"}},
        RetryCase{"whole_server_error_then_answered", false, {turned_away(500), whole_answer("ok")}, 0, "ok", 200,
                  {"openai: 500 server error, retrying in N s (2/3)"}},
        RetryCase{"client_errors_are_not_tried_again", true, {turned_away(400)}, 0, "", 400, {}},
        RetryCase{"a_retry_after_of_an_hour_is_not_waited_for", false, {turned_away(429, "3600")}, 0, "", 429, {}},
        RetryCase{"refused_every_time", false, {}, -1,
                  "openai: transfer failed for http://127.0.0.1:1/v1/chat/completions: the endpoint cannot be reached: curl: (7)",
                  0,
                  {"openai: connection refused, retrying in N s (2/3)", "openai: connection refused, retrying in N s (3/3)"},
                  "http://127.0.0.1:1/v1/chat/completions"},
        RetryCase{"whole_cut_then_answered", false, {cut(whole_answer("lost")), whole_answer("ok")}, 0, "ok", 200,
                  {"openai: reply cut off, retrying in N s (2/3)"}},
        // Reasoning alone is thought again; answer text is never shown twice.
        RetryCase{"stream_ended_before_done_after_reasoning", true,
                  {HttpReply::sse({chunk(R"({"reasoning_content":"hmm"})")}), answer("ok")}, 0, "ok", 200,
                  {"openai: stream ended before [DONE], retrying in N s (2/3)"}},
        RetryCase{"no_retry_after_answer_text", true, {cut(HttpReply::sse({chunk(R"({"content":"par"})")}))}, -1,
                  "openai: stream failed for ", 0, {}},
        RetryCase{"no_retry_after_a_tool_call_started", true,
                  {then_silent(HttpReply::sse({chunk(R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"read"}}]})")}))},
                  -1, "openai: the endpoint sent nothing for 0.8 s (TARNWICK_SILENCE_SECONDS)", 0, {}},
        // Silence is tried again once, whatever attempts remain.
        RetryCase{"silent_mid_stream_twice", true,
                  {then_silent(HttpReply::sse({": thinking"})), then_silent(HttpReply::sse({": thinking"}))}, -1,
                  "openai: the endpoint sent nothing for 0.8 s (TARNWICK_SILENCE_SECONDS)", 0,
                  {"openai: silent for 0.8 s, retrying in N s (2/3)"}},
        RetryCase{"silent_then_answered", true, {HttpReply::silence(), answer("ok")}, 0, "ok", 200,
                  {"openai: silent for 0.8 s, retrying in N s (2/3)"}},
        RetryCase{"one_attempt_is_set", true, {turned_away(503)}, 0, "", 503, {},
                  nullptr, {{"TARNWICK_REQUEST_ATTEMPTS", "1"}}},
        RetryCase{"a_setting_that_is_not_a_number", true, {}, -1,
                  "openai: TARNWICK_SILENCE_SECONDS is not a whole number of seconds from 1 up to 86400: '1m'", 0, {},
                  nullptr, {{"TARNWICK_SILENCE_SECONDS", "1m"}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Retry, TheRequestTimeBoundsEveryAttempt) {
    // Replaces the limits from SetUp. The 300 ms run out long before the reply delayed by 5000 ms,
    // and the empty notices show that running out of request time is not followed by another
    // attempt.
    tw::model::set_short_waits(10, 0, 300);
    HttpReply slow = whole_answer("late");
    slow.delay_ms = 5000;
    server.push(slow);
    Result r = ask(false);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "openai: no whole reply within 0.3 s (TARNWICK_REQUEST_SECONDS)");
    EXPECT_TRUE(notices.empty());
}

TEST_F(Retry, ACancelDuringTheWaitEndsTheRequestAtOnce) {
    // A wait far longer than any test may take; the cancel comes as the
    // status line announces it.
    tw::model::set_short_waits(25000, 0, 0);
    // Takes the place of the fixture's sink and writes straight to the flag that SetUp registered
    // for cancelling. The status line comes before the wait, so the flag is already set when the
    // wait begins.
    tw::model::set_notice_sink(
        [](void *ctx, const char *) { *static_cast<int *>(ctx) = 1; }, &cancel);
    // Answers any number of requests, so an unwanted second attempt would get a reply and show up
    // in the request count.
    server.set_handler([](const twtest::HttpRequest &) { return turned_away(503); });
    Result r = ask(true);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "cancelled");
    EXPECT_EQ(server.request_count(), 1u);
}

// The current time is passed in, which makes the date cases exact: a date 30 seconds after now
// gives 30000 ms, and one already past gives 0 rather than a negative wait. Values that are
// neither a count of seconds nor a date, including an empty or negative one, give nullopt, which
// stays distinct from a wait of 0.
TEST(RetryAfter, SecondsOrAnHttpDate) {
    const std::time_t now = 1767225600; // Thu, 01 Jan 2026 00:00:00 GMT
    struct {
        const char *value;
        std::optional<std::int64_t> ms;
    } cases[] = {
        {"1", 1000},
        {" 120 ", 120000},
        {"0", 0},
        {"Thu, 01 Jan 2026 00:00:30 GMT", 30000},
        {"Wed, 31 Dec 2025 23:59:00 GMT", 0},
        {"soon", std::nullopt},
        {"", std::nullopt},
        {"-5", std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(tw::model::retry_after_ms(c.value, now), c.ms) << c.value;
}

} // namespace
