// What scripts read of a one-shot run: --output-format json and stream-json
// through real runs of build/tarnwick against a loopback chat endpoint,
// every line of standard output parsed as JSON, and the exit statuses a
// script branches on.
#include <algorithm>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "fixtures/ports.hpp"
#include "frontend_support.hpp"

using fronttest::answer_reply;
using fronttest::Ran;
using fronttest::run_tarnwick;
using fronttest::sse_delta;
using fronttest::task_args;
using fronttest::tool_reply;

namespace {

// Builds one streamed chunk holding a complete tool call at index 0. The arguments are JSON text
// carried inside a JSON string, so they pass through json_string, which has to supply the
// surrounding quotes itself; id and name are pasted in as they are and must contain nothing that
// needs escaping.
std::string sse_tool_call(const std::string &id, const std::string &name, const std::string &arguments) {
    return sse_delta("{\"tool_calls\":[{\"index\":0,\"id\":\"" + id + "\",\"type\":\"function\",\"function\":{\"name\":\"" +
                     name + "\",\"arguments\":" + fronttest::json_string(arguments) + "}}]}");
}

// Standard output parsed line by line; a line that is not a JSON object
// fails the test.
struct Lines {
    // Owns the parsed trees. Pointers handed out by first() point into them, so a Lines must
    // outlive whatever was read from it.
    std::vector<tw::JsonTree> objects;
    // Grows in step with objects, one word per stored object, so a single string comparison checks
    // both which events came and in what order.
    std::string types; // "session usage answer result"

    // Returns the earliest object of that type, or nullptr if there was none. Comparing a
    // std::string with a null pointer is undefined, so this relies on parse_lines storing no
    // object without a type.
    const mcp_json *first(const std::string &type) const {
        for (const auto &o : objects)
            if (type == mcp_arg_string(o.get(), "type")) return o.get();
        return nullptr;
    }
};

// Uses EXPECT throughout, so a bad line marks the test as failed but the later lines are still
// parsed and show up in the caller's messages.
Lines parse_lines(const std::string &out, const std::string &name) {
    Lines lines;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t lf = out.find('\n', at);
        EXPECT_NE(lf, std::string::npos) << name << ": the last line is not ended";
        // Without a closing line feed the rest of the output is taken as the last line, and at
        // jumps to the end so the loop stops. For "a\nb" the first pass takes "a" and sets at to
        // 2; the second finds no line feed, takes "b" and sets at to 3, the size.
        std::string line = out.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
        at = lf == std::string::npos ? out.size() : lf + 1;
        tw::JsonTree object(mcp_parse(line.c_str()));
        const char *type = mcp_arg_string(object.get(), "type");
        EXPECT_NE(type, nullptr) << name << ": not a JSON object with a type: " << line;
        // A line without a type is reported and then dropped, which keeps the rule first() depends
        // on: whatever is in objects has a type.
        if (!type) continue;
        // The space goes in only from the second word on: "session", then "session usage", with no
        // blank at either end to upset the comparison with the expected string.
        lines.types += (lines.types.empty() ? "" : " ") + std::string(type);
        lines.objects.push_back(std::move(object));
    }
    return lines;
}

// Stands in for a missing string, because the callers build a std::string from the result or hand
// it to EXPECT_STREQ. A missing member then shows as "(none)" in the failure message.
const char *text_of(const mcp_json *object, const char *member) {
    const char *text = mcp_arg_string(object, member);
    return text ? text : "(none)";
}

// True for a member that is present and holds JSON null. A missing member arrives as nullptr and
// gives false, so the checks on answer and error demand that the result writes the member out even
// when it has no value.
bool is_null(const mcp_json *value) { return value && value->kind == MCP_NULL; }

struct OutputCase {
    const char *name;
    std::vector<std::string> flags;
    // Queued in this order before the run starts, one for each request the run is expected to
    // make.
    std::vector<twtest::HttpReply> replies;
    int code;
    std::string types;  // the events in order
    const char *answer; // nullptr: null in the result
    const char *error;  // part of the result's error; nullptr: null
    // Expected counters of the result object. A reply without a usage report adds nothing to
    // prompt_tokens, so the step limit case expects 0, while the streamed answer's usage chunk
    // accounts for the 7.
    long requests, tool_calls, denials, prompt_tokens;
};

TEST(FrontendOutput, EveryLineIsJsonAndTheResultSaysHowTheRunEnded) {
    // One reasoning delta, two content deltas that join to "hello", then a usage chunk with an
    // empty choices list. This gives the "delta delta delta usage" in the expected types, and
    // since the reasoning comes first, the check on the first delta's kind further down depends on
    // this order.
    const twtest::HttpReply streamed_answer = twtest::HttpReply::sse(
        {sse_delta("{\"reasoning_content\":\"hm\"}"), sse_delta("{\"content\":\"he\"}"),
         sse_delta("{\"content\":\"llo\"}"), "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}",
         "data: [DONE]"});
    // With json the result is the one line written, even after a failure; stream-json puts an
    // error event before it. In a tool call case the first reply yields "usage tool_call
    // observation" and the second "delta delta delta usage answer result", hence 2 requests and 1
    // tool call. The refused write lacks --autonomous: it counts as a denial, yet the model still
    // gets its observation and the run ends with 0.
    const OutputCase cases[] = {
        {"json whole answer", {"--output-format", "json"}, {answer_reply("hi")}, 0, "result", "hi", nullptr, 1, 0, 0, 5},
        {"stream-json streamed answer",
         {"--output-format", "stream-json"},
         {streamed_answer},
         0,
         "session delta delta delta usage answer result",
         "hello",
         nullptr,
         1, 0, 0, 7},
        {"stream-json tool call",
         {"--output-format", "stream-json", "--autonomous"},
         {twtest::HttpReply::sse({sse_tool_call("c7", "echo", "{\"text\":\"ping\"}"), "data: [DONE]"}), streamed_answer},
         0,
         "session usage tool_call observation delta delta delta usage answer result",
         "hello",
         nullptr,
         2, 1, 0, 7},
        {"stream-json refused tool",
         {"--output-format", "stream-json"},
         {twtest::HttpReply::sse({sse_tool_call("c8", "write", "{\"path\":\"x\",\"content\":\"y\"}"), "data: [DONE]"}),
          streamed_answer},
         0,
         "session usage tool_call observation delta delta delta usage answer result",
         "hello",
         nullptr,
         2, 1, 1, 7},
        {"json endpoint error",
         {"--output-format", "json"},
         {twtest::HttpReply::json("{\"error\":{\"message\":\"overloaded\"}}", 500)},
         1, "result", nullptr, "agent: transport status 500: overloaded", 1, 0, 0, 0},
        {"stream-json model refusal",
         {"--output-format", "stream-json"},
         {twtest::HttpReply::sse({sse_delta("{\"refusal\":\"I won't\"}"), "data: [DONE]"})},
         1, "session error result", nullptr, "openai: the model refused: I won't", 1, 0, 0, 0},
        {"stream-json key refused",
         {"--output-format", "stream-json"},
         {twtest::HttpReply::json("{\"error\":{\"message\":\"bad key\"}}", 401)},
         3, "session error result", nullptr, "agent: transport status 401: bad key", 1, 0, 0, 0},
        {"stream-json step limit",
         {"--output-format", "stream-json", "--steps", "1", "--autonomous"},
         {twtest::HttpReply::sse({sse_tool_call("c9", "echo", "{\"text\":\"a\"}"), "data: [DONE]"})},
         1, "session usage tool_call observation error result", nullptr, "agent: step limit (1)", 1, 1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new home and a new server for each case, so neither files nor unused replies of one
        // case can reach the next.
        twtest::TempDir dir;
        twtest::HttpServer server;
        for (const auto &reply : c.replies) server.push(reply);
        Ran run = run_tarnwick(dir, task_args(server, c.flags));
        EXPECT_EQ(run.code, c.code) << run.err;
        Lines lines = parse_lines(run.out, c.name);
        EXPECT_EQ(lines.types, c.types) << run.out;
        const mcp_json *result = lines.first("result");
        // Fatal, since the checks below read through this pointer. An ASSERT leaves the whole test
        // body, so the remaining cases are not run either.
        ASSERT_NE(result, nullptr) << run.out;
        // The fallback of -1 here and below tells a missing member from a real 0, which several
        // cases expect.
        EXPECT_EQ(mcp_arg_int(result, "exit_code", -1), c.code);
        EXPECT_EQ(mcp_arg_int(result, "requests", -1), c.requests);
        EXPECT_EQ(mcp_arg_int(result, "tool_calls", -1), c.tool_calls);
        EXPECT_EQ(mcp_arg_int(result, "denials", -1), c.denials);
        // The time taken differs from run to run, so the check is just that the member exists and
        // is not negative.
        EXPECT_GE(mcp_arg_int(result, "duration_ms", -1), 0);
        EXPECT_EQ(mcp_arg_int(mcp_arg(result, "usage"), "prompt_tokens", -1), c.prompt_tokens);
        EXPECT_NE(mcp_arg_string(result, "session_id"), nullptr);
        const mcp_json *sandbox = mcp_arg(result, "sandbox");
        EXPECT_STREQ(text_of(sandbox, "mode"), "workspace");
        // The executable probes the kernel itself (a test under valgrind
        // cannot: valgrind does not know the Landlock calls).
        EXPECT_GE(mcp_arg_int(sandbox, "landlock_abi", -1), 0);
        // The expected approval is worked out from the flags instead of being a column of the
        // table: a case that passes --autonomous must report "auto", the others "ask".
        const bool autonomous = std::find(c.flags.begin(), c.flags.end(), std::string("--autonomous")) != c.flags.end();
        EXPECT_STREQ(text_of(result, "approval"), autonomous ? "auto" : "ask");
        if (c.answer) EXPECT_STREQ(text_of(result, "answer"), c.answer);
        else EXPECT_TRUE(is_null(mcp_arg(result, "answer")));
        if (c.error) EXPECT_NE(std::string(text_of(result, "error")).find(c.error), std::string::npos);
        else EXPECT_TRUE(is_null(mcp_arg(result, "error")));
        // The json cases write no session event, so this block is skipped for them. A stream-json
        // run that lost its session has already failed the comparison of types above.
        if (const mcp_json *session = lines.first("session")) {
            EXPECT_STREQ(text_of(session, "id"), text_of(result, "session_id"));
            EXPECT_STREQ(text_of(session, "model"), "m");
            EXPECT_GT(mcp_array_len(mcp_arg(session, "tools")), 0u);
        }
        if (const mcp_json *call = lines.first("tool_call")) {
            const mcp_json *observation = lines.first("observation");
            ASSERT_NE(observation, nullptr);
            // The id is what ties an observation to its call, so both events must carry the one
            // the model sent.
            EXPECT_STREQ(text_of(observation, "id"), text_of(call, "id"));
            EXPECT_STREQ(text_of(observation, "name"), text_of(call, "name"));
            // A denied call reaches the model as an observation marked as an error; the echo
            // calls, which do run, must be marked 0.
            EXPECT_EQ(mcp_arg_bool(observation, "error", -1), c.denials ? 1 : 0);
            // rfind with position 0 can match only at the start, so this is a prefix test. The
            // scripted ids are c7, c8 and c9; the check catches an id that is missing or was
            // replaced by one of the program's own.
            EXPECT_EQ(std::string(text_of(call, "id")).rfind("c", 0), 0u);
        }
        // The cases that produce deltas all use streamed_answer, whose first chunk is the
        // reasoning.
        if (const mcp_json *delta = lines.first("delta")) {
            EXPECT_STREQ(text_of(delta, "kind"), "reasoning");
        }
        // Status lines stay on standard error.
        EXPECT_NE(run.err.find("tarnwick: "), std::string::npos);
    }
}


struct ExitCase {
    const char *name;
    std::vector<std::string> args; // before -p go; "URL" is the endpoint's
    // Queued once for the text run and once more for the json run.
    std::vector<twtest::HttpReply> replies;
    int code;
};

// 0 an answer, 1 a failed turn, 2 a usage or configuration mistake, 3 an
// endpoint that cannot be reached or refuses the key; the json result
// carries the same code.
TEST(FrontendOutput, ExitStatusesSayWhatEnded) {
    // A port number that was free when asked for and that the test starts no server on, so
    // connecting to it should be refused.
    const std::string dead = "http://127.0.0.1:" + std::to_string(twtest::free_port()) + "/v1/chat/completions";
    // The budget case scripts no reply because the run has to stop at its own limit. With
    // --no-config in the common arguments, leaving out --endpoint leaves the program with no
    // endpoint at all, which counts as a configuration mistake (2), unlike an endpoint that is
    // given but does not answer (3).
    const ExitCase cases[] = {
        {"answer", {"--endpoint", "URL"}, {answer_reply("fine")}, 0},
        {"model failed", {"--endpoint", "URL"}, {twtest::HttpReply::json("{\"error\":{\"message\":\"no\"}}", 500)}, 1},
        {"budget", {"--endpoint", "URL", "--max-bytes", "10"}, {}, 1},
        {"key refused", {"--endpoint", "URL"}, {twtest::HttpReply::json("{\"error\":{\"message\":\"bad key\"}}", 401)}, 3},
        {"forbidden", {"--endpoint", "URL"}, {twtest::HttpReply::json("{\"error\":{\"message\":\"not yours\"}}", 403)}, 3},
        {"unreachable", {"--endpoint", dead}, {}, 3},
        {"no endpoint", {}, {}, 2},
        {"bad format", {"--endpoint", "URL", "--output-format", "xml"}, {}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        twtest::TempDir dir;
        twtest::HttpServer server;
        for (const auto &reply : c.replies) server.push(reply);
        for (const char *format : {"text", "json"}) {
            std::vector<std::string> args = {"--no-config", "--model", "m"};
            // The server's address is not known until it runs, so the table holds the placeholder
            // "URL" and it is replaced here.
            for (const auto &arg : c.args) args.push_back(arg == "URL" ? server.url("/v1/chat/completions") : arg);
            // Goes in right after the three common arguments and so before the case's own. For
            // "bad format" the line reads --output-format json ... --output-format xml, and the
            // bad value comes last; appended after the case's arguments, the good value would
            // follow it instead.
            args.insert(args.begin() + 3, {"--output-format", format});
            args.insert(args.end(), {"-p", "go"});
            // format is a const char *; wrapping the literal in a std::string compares the
            // characters and not the two addresses.
            if (format == std::string("json")) {
                // Both formats share one server and the text run has used up the first set of
                // replies, so the json run needs its own.
                for (const auto &reply : c.replies) server.push(reply);
            }
            Ran run = run_tarnwick(dir, args);
            EXPECT_EQ(run.code, c.code) << format << ": " << run.err;
            // For a usage or configuration mistake the exit status alone is checked; nothing is
            // asked of its standard output.
            if (format == std::string("json") && c.code != 2) {
                Lines lines = parse_lines(run.out, c.name);
                // Fatal, because it also guarantees that first("result") on the next line finds an
                // object.
                ASSERT_EQ(lines.types, "result") << run.out;
                EXPECT_EQ(mcp_arg_int(lines.first("result"), "exit_code", -1), c.code);
            }
        }
    }
}

// The cached and reasoning tokens the endpoint reported reach the result,
// the usage lines and the summary; cost only for a model the user priced.
TEST(FrontendOutput, UsageAsReportedAndCostOnlyWithPrices) {
    // The bare member without enclosing braces, so it can be pasted into a chunk beside the empty
    // choices list.
    const std::string usage = R"("usage":{"prompt_tokens":1000,"completion_tokens":200,)"
                              R"("prompt_tokens_details":{"cached_tokens":600},)"
                              R"("completion_tokens_details":{"reasoning_tokens":150}})";
    // The prices are per million prompt and completion tokens, so "m 2.5 10" gives 1000 * 2.5 /
    // 1000000 + 200 * 10 / 1000000 = 0.0025 + 0.0020 = 0.0045. The 600 cached and 150 reasoning
    // tokens are already part of the 1000 and the 200 and do not change the sum.
    const struct {
        const char *name;
        std::string prices; // ~/.tarnwick/prices; empty writes none
        double cost;        // -1: no cost member
    } cases[] = {
        {"priced", "# per million\nother 9 9\nm 2.5 10\n", 0.0045},
        {"another model priced", "other 9 9\n", -1},
        {"no file", "", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        twtest::TempDir dir;
        if (!c.prices.empty()) {
            ::mkdir(dir.file(".tarnwick").c_str(), 0700);
            twtest::write_file(dir.file(".tarnwick/prices"), c.prices);
        }
        twtest::HttpServer server;
        server.push(twtest::HttpReply::sse(
            {sse_delta("{\"content\":\"ok\"}"), "data: {\"choices\":[]," + usage + "}", "data: [DONE]"}));
        Ran run = run_tarnwick(dir, task_args(server, {"--output-format", "stream-json"}));
        ASSERT_EQ(run.code, 0) << run.err;
        // Fatal, since the next line indexes the first request.
        ASSERT_EQ(server.request_count(), 1u);
        // An OpenAI-style endpoint streams usage only when asked to. The test server sends its
        // scripted usage either way, so the counts below would still be right if the program
        // stopped asking; this is the check that would notice.
        EXPECT_NE(server.requests()[0].body.find("\"stream_options\":{\"include_usage\":true}"), std::string::npos);
        Lines lines = parse_lines(run.out, c.name);
        for (const char *type : {"usage", "result"}) {
            const mcp_json *object = lines.first(type);
            // The usage event holds the counts at its top level, the result holds them in a nested
            // usage object.
            const mcp_json *counts = std::string(type) == "usage" ? object : mcp_arg(object, "usage");
            EXPECT_EQ(mcp_arg_int(counts, "prompt_tokens", -1), 1000) << type;
            EXPECT_EQ(mcp_arg_int(counts, "completion_tokens", -1), 200) << type;
            EXPECT_EQ(mcp_arg_int(counts, "cached_tokens", -1), 600) << type;
            EXPECT_EQ(mcp_arg_int(counts, "reasoning_tokens", -1), 150) << type;
        }
        const mcp_json *result = lines.first("result");
        // A missing cost reads as -1, the same value the table uses for "no cost member", so one
        // comparison covers both kinds of case. The tolerance allows for rounding in the
        // floating-point sum.
        EXPECT_NEAR(mcp_arg_num(result, "cost", -1), c.cost, 1e-9);
        // 1200 is 1000 prompt plus 200 completion tokens; the cached and reasoning counts are
        // shares of these and are not added on top.
        EXPECT_NE(run.err.find("1200 token(s); 600 cached, 150 reasoning"), std::string::npos) << run.err;
        // Compares two truth values: the cost must be in the summary when the model is priced and
        // absent when it is not. The line feed in the searched text pins the exact digits and
        // their place at the end of the line.
        EXPECT_EQ(run.err.find("; cost 0.0045\n") != std::string::npos, c.cost >= 0) << run.err;
    }
}

struct LimitCase {
    const char *name;
    std::vector<std::string> flags;
    // Checked against the server's own count and against the requests member of the result, so the
    // two must agree.
    std::size_t sent; // requests the endpoint received
    const char *error; // part of the result's error; nullptr: an answer
};

// The run's limits stop it before the request that would pass them (exit
// 1, nothing more sent), and a model repeating one call fails the turn.
TEST(FrontendOutput, LimitsStopBeforeTheRequestThatWouldPassThem) {
    // Each tool call reports 900 prompt and 50 completion tokens.
    const twtest::HttpReply echo_with_usage = twtest::HttpReply::json(
        "{\"choices\":[{\"message\":{\"role\":\"assistant\",\"content\":null,\"tool_calls\":[{\"id\":\"c1\","
        "\"type\":\"function\",\"function\":{\"name\":\"echo\",\"arguments\":\"{\\\"text\\\":\\\"x\\\"}\"}}]}}],"
        "\"usage\":{\"prompt_tokens\":900,\"completion_tokens\":50}}");
    // Each echo reply reports 900 + 50 = 950 tokens. Under a limit of 1500 one request goes out,
    // and the next is judged to need more than the 550 left. Under a limit of 10 the first request
    // is already held back with 0 spent, so the check has to estimate a request before sending it.
    // The first case also shows that the same call made twice is still allowed; the third time
    // fails the turn.
    const LimitCase cases[] = {
        {"within the limits", {"--max-tokens", "100000", "--max-requests", "3"}, 3, nullptr},
        {"request limit", {"--max-requests", "2"}, 2, "request limit (2) reached; nothing more was sent"},
        {"token limit before the first request", {"--max-tokens", "10"}, 0, "token limit (10) would be passed: 0 spent"},
        {"token limit from reported usage", {"--max-tokens", "1500"}, 1, "token limit (1500) would be passed: 950 spent"},
        {"the same call again and again", {}, 3, "agent: the model repeated echo with the same arguments 3 times"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        twtest::TempDir dir;
        twtest::HttpServer server;
        // The same call twice and an answer; the call a third time where no
        // limit is given.
        const bool repeating = c.flags.empty();
        // Three replies are queued in each case, even where fewer should be fetched, so a run that
        // ignores its limit gets an ordinary reply and is caught by the request count.
        server.push(echo_with_usage);
        server.push(echo_with_usage);
        server.push(repeating ? echo_with_usage : answer_reply("done"));
        std::vector<std::string> flags = {"--autonomous", "--output-format", "json"};
        flags.insert(flags.end(), c.flags.begin(), c.flags.end());
        Ran run = run_tarnwick(dir, task_args(server, flags));
        EXPECT_EQ(run.code, c.error ? 1 : 0) << run.err;
        EXPECT_EQ(server.request_count(), c.sent);
        Lines lines = parse_lines(run.out, c.name);
        const mcp_json *result = lines.first("result");
        ASSERT_NE(result, nullptr) << run.out;
        EXPECT_EQ(mcp_arg_int(result, "requests", -1), static_cast<int>(c.sent));
        if (c.error) {
            EXPECT_NE(std::string(text_of(result, "error")).find(c.error), std::string::npos) << text_of(result, "error");
            EXPECT_TRUE(is_null(mcp_arg(result, "answer")));
        } else {
            EXPECT_STREQ(text_of(result, "answer"), "done");
        }
    }
}

// Ctrl-C during a request ends the run with 130, the result saying so.
TEST(FrontendOutput, InterruptedRunExitsWith130) {
    twtest::TempDir dir;
    twtest::HttpServer server;
    // The request must still be open when the signal arrives; an answer would let the run end by
    // itself first.
    server.push(twtest::HttpReply::silence());
    // Started by hand because the test needs the process id and the partial output while the
    // program is still running, whereas run_tarnwick returns a finished run.
    tw::SpawnOptions o;
    o.argv = {fronttest::tarnwick(), "--no-config", "--endpoint", server.url("/v1/chat/completions"), "--model", "m",
              "-p", "go", "--output-format", "stream-json"};
    o.search_path = false;
    o.cwd = dir.path();
    // The temporary folder as home, together with the variables removed on the next line, keeps
    // the settings of whoever runs the tests out of the result.
    o.extra_env = {"HOME=" + dir.path()};
    o.unset_env = fronttest::foreign_variables();
    o.stdin_mode = tw::ChildStdin::Null;
    o.stderr_mode = tw::ChildStderr::File;
    o.stderr_file = dir.file("stderr");
    tw::Child child;
    std::string error, out;
    ASSERT_TRUE(child.start(o, error)) << error;
    // Both waits come before the signal. Sent too early, SIGINT could meet its default action and
    // kill the process, or arrive before there is a request to interrupt.
    ASSERT_TRUE(twtest::collect_until(child, out, "\"type\":\"session\"")) << out;
    ASSERT_TRUE(server.wait_requests(1, 30000));
    ::kill(child.pid(), SIGINT);
    // Appends to the same out, so parse_lines below gets the whole stream. The return value is not
    // checked here; a missing result shows up in the comparison of types.
    twtest::collect_until(child, out, "\"type\":\"result\"");
    int status = child.wait();
    // Tells an exit from a death by signal, and WEXITSTATUS has a meaning only for an exit. The
    // program must therefore catch SIGINT and leave on its own with 130, the shell's 128 + 2 for
    // that signal.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 130) << twtest::read_file(dir.file("stderr"));
    Lines lines = parse_lines(out, "interrupted");
    EXPECT_EQ(lines.types, "session error result") << out;
    EXPECT_EQ(mcp_arg_int(lines.first("result"), "exit_code", -1), 130);
}

} // namespace
