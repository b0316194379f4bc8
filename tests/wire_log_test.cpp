// The wire log of a long conversation through the real curl transport: each
// request after the first keeps only the messages it added, and the two
// files of the log stay within their bound however many turns there are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/http_server.hpp"
#include "fixtures/testenv.hpp"
#include "platform/json.hpp"
#include "platform/owned_buf.hpp"
#include "tarnwick.h"

namespace {

using twtest::HttpReply;

constexpr std::size_t kCap = 48 * 1024;

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    return lines;
}

TEST(WireLog, RequestsKeepTheirNewMessagesAndTheFilesStayWithinTheBound) {
    twtest::TempDir dir;
    twtest::EnvGuard tmpdir("TMPDIR", dir.path());
    twtest::EnvGuard cap("TARNWICK_WIRE_LOG_BYTES", std::to_string(kCap));
    ASSERT_EQ(tw_log_open(dir.path().c_str(), "long"), 0);
    const std::string log = std::string(tw_log_dir());

    twtest::HttpServer server;
    std::string url = server.url("/v1/chat/completions");
    tw_registry registry{};
    tw_transport transport{};
    tw_openai_transport(&transport, url.c_str(), "test-model", "", &registry, 20);
    tw_conv conv{};
    tw_conv_push(&conv, "system", nullptr, "be brief");
    tw_agent_opts opts{};
    opts.steps = 2;
    tw_agent agent{};
    agent.registry = &registry;
    agent.transport = transport;
    agent.opts = &opts;
    agent.conv = &conv;

    // Forty turns of 2 KB each: some 80 KB of conversation, and as many
    // bytes of requests as the whole history forty times over.
    const int turns = 40;
    std::string last_input;
    for (int turn = 0; turn < turns; ++turn) {
        server.push(HttpReply::json(R"({"choices":[{"message":{"content":"answer )" + std::to_string(turn) + R"("}}]})"));
        last_input = "turn " + std::to_string(turn) + " " + std::string(2000, 'x');
        tw::OwnedBuf answer, err;
        ASSERT_EQ(tw_agent_run(&agent, last_input.c_str(), answer.get(), err.get()), 0) << err.c_str();
    }

    std::string current = twtest::read_file(log + "/wire.jsonl");
    std::string older = twtest::read_file(log + "/wire.1.jsonl");
    EXPECT_FALSE(older.empty()) << "the log never moved aside";
    EXPECT_LE(current.size() + older.size(), kCap);

    // The last request: its size is the whole body's, its body the previous
    // answer and the new question only.
    std::vector<std::string> lines = lines_of(current);
    ASSERT_GE(lines.size(), 2u);
    tw::JsonTree request(mcp_parse(lines[lines.size() - 2].c_str()));
    ASSERT_TRUE(request) << lines[lines.size() - 2];
    EXPECT_STREQ(mcp_arg_string(request.get(), "dir"), "request");
    EXPECT_EQ(mcp_arg_num(request.get(), "bytes", -1), static_cast<double>(server.requests().back().body.size()));
    EXPECT_EQ(mcp_arg_num(request.get(), "messages", -1), 2.0 * turns);
    EXPECT_EQ(mcp_arg_num(request.get(), "from", -1), 2.0 * turns - 2);
    tw::JsonTree added(mcp_parse(mcp_arg_string(request.get(), "body")));
    ASSERT_TRUE(added);
    ASSERT_EQ(mcp_array_len(added.get()), 2u);
    EXPECT_STREQ(mcp_arg_string(mcp_array_at(added.get(), 0), "content"), ("answer " + std::to_string(turns - 2)).c_str());
    EXPECT_STREQ(mcp_arg_string(mcp_array_at(added.get(), 1), "content"), last_input.c_str());

    // A conversation the log has not seen goes in whole.
    tw_conv fresh{};
    tw_conv_push(&fresh, "user", nullptr, "hello");
    agent.conv = &fresh;
    server.push(HttpReply::json(R"({"choices":[{"message":{"content":"hi"}}]})"));
    tw::OwnedBuf answer, err;
    ASSERT_EQ(tw_agent_run(&agent, "again", answer.get(), err.get()), 0) << err.c_str();
    lines = lines_of(twtest::read_file(log + "/wire.jsonl"));
    ASSERT_GE(lines.size(), 2u);
    tw::JsonTree whole(mcp_parse(lines[lines.size() - 2].c_str()));
    ASSERT_TRUE(whole);
    EXPECT_EQ(mcp_arg(whole.get(), "from"), nullptr);
    EXPECT_EQ(std::string(mcp_arg_string(whole.get(), "body")), server.requests().back().body);

    tw_conv_free(&fresh);
    tw_conv_free(&conv);
    tw_registry_free(&registry);
}

} // namespace
