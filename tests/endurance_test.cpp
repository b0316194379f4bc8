// Long runs: a thousand agent turns over the scripted transport and a
// thousand curl requests against the loopback server leave the process with
// no more open descriptors, and no more resident memory, than a warm-up did.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fixtures/http_server.hpp"
#include "fixtures/testenv.hpp"
#include "platform/owned_buf.hpp"
#include "tarnwick.h"

namespace {

using twtest::HttpReply;

constexpr int kWarmUp = 100;
constexpr int kRounds = 1000;
// Allocator noise: arenas and caches settle at slightly different sizes
// (a few KiB here). A leak of about a kilobyte per round or more shows above
// it; smaller ones are for the valgrind run to find.
constexpr long kRssSlackKiB = 256;

// AddressSanitizer keeps freed memory in quarantine and valgrind runs the
// program on its own allocator: resident memory then says nothing about
// leaks (those tools report leaks themselves), so only descriptors count.
bool rss_is_meaningful() {
#if defined(__SANITIZE_ADDRESS__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return false;
#endif
#endif
    return !twtest::under_valgrind();
}

// What the process holds at one moment.
struct Usage {
    std::map<int, std::string> fds; // descriptor -> what it refers to
    long rss_kib = 0;
};

Usage usage_now() {
    Usage u;
    // The listing's own descriptor refers to the listed directory.
    const std::string listing = "/proc/" + std::to_string(::getpid()) + "/fd";
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target == listing) continue;
        u.fds[std::stoi(entry.path().filename().string())] = ec ? "?" : target.string();
    }
    std::ifstream statm("/proc/self/statm");
    long size_pages = 0, resident_pages = 0;
    statm >> size_pages >> resident_pages;
    u.rss_kib = resident_pages * (::sysconf(_SC_PAGESIZE) / 1024);
    return u;
}

// The descriptors open at the end that were not open after the warm-up.
std::string new_descriptors(const Usage &before, const Usage &after) {
    std::string out;
    for (const auto &[fd, target] : after.fds) {
        auto it = before.fds.find(fd);
        if (it == before.fds.end() || it->second != target) out += " " + std::to_string(fd) + "->" + target;
    }
    return out;
}

void expect_no_growth(const Usage &warm, const Usage &end) {
    EXPECT_EQ(end.fds.size(), warm.fds.size()) << "new descriptors:" << new_descriptors(warm, end);
    if (rss_is_meaningful()) {
        EXPECT_LE(end.rss_kib - warm.rss_kib, kRssSlackKiB)
            << "resident memory went from " << warm.rss_kib << " KiB to " << end.rss_kib << " KiB";
    }
}

// One kind of turn: what the scripted model says, and how the run ends.
struct Turn {
    const char *name;
    std::vector<std::string> script; // "answer ..." / "tool ..." lines
    long status;                     // of every scripted reply
    int rc;
    const char *expected; // the answer, or the start of the error
    size_t requests;
    size_t tool_calls;
};

TEST(Endurance, AgentTurnsKeepDescriptorsAndMemoryFlat) {
    twtest::TempDir dir;
    twtest::EnvGuard tmpdir{"TMPDIR", dir.path()};
    const std::string notes = dir.file("notes.txt");
    twtest::write_file(notes, "first line\nsecond line\n");
    const std::string read_args = "{\"path\":\"" + notes + "\"}";

    const std::vector<Turn> turns = {
        {"plain answer", {"answer hello"}, 200, 0, "hello", 1, 0},
        {"echo", {"tool echo {\"text\":\"hi\"}", "answer echoed"}, 200, 0, "echoed", 2, 1},
        {"run a shell", {"tool run {\"command\":\"echo ran\"}", "answer ran"}, 200, 0, "ran", 2, 1},
        {"read a file", {"tool read " + read_args, "answer read"}, 200, 0, "read", 2, 1},
        {"list and unknown tool", {"tool list {\"path\":\".\"}", "tool nosuch {}", "answer two"}, 200, 0, "two", 3, 2},
        {"endpoint error", {"answer never"}, 500, -1, "agent: transport status 500", 1, 0},
        {"step limit", {"tool echo {\"text\":\"a\"}", "tool echo {\"text\":\"b\"}", "tool echo {\"text\":\"c\"}"},
         200, -1, "agent: step limit (3) reached", 3, 3},
    };

    ASSERT_EQ(tw_log_open(dir.path().c_str(), "endurance"), 0);
    tw::OwnedBuf err;
    tw_session session{};
    ASSERT_EQ(tw_session_open(&session, dir.file("sessions").c_str(), "sess-endurance", err.get()), 0) << err.c_str();
    tw_registry registry{};
    ASSERT_EQ(tw_builtin_register(&registry), 0);
    tw_host *host = tw_host_new(&registry, nullptr, nullptr);
    ASSERT_NE(host, nullptr);
    tw_agent_opts opts{};
    opts.steps = 3;
    opts.autonomous = 1;
    tw_agent agent{};
    agent.registry = &registry;
    agent.host = host;
    agent.opts = &opts;
    agent.session = &session;

    size_t requests = 0, tool_calls = 0;
    Usage warm;
    for (int round = 0; round < kRounds; ++round) {
        if (round == kWarmUp) warm = usage_now();
        const Turn &turn = turns[round % turns.size()];
        SCOPED_TRACE(std::string("round ") + std::to_string(round) + ": " + turn.name);
        tw_mock mock{};
        ASSERT_EQ(tw_mock_init(&mock), 0);
        for (const auto &line : turn.script) ASSERT_EQ(tw_mock_push(&mock, turn.status, line.c_str()), 0);
        tw_mock_transport(&agent.transport, &mock);
        tw_conv conv{};
        ASSERT_EQ(tw_conv_push(&conv, "system", nullptr, "You are a test."), 0);
        agent.conv = &conv;
        tw::OwnedBuf answer;
        tw_buf_clear(err.get());
        int rc = tw_agent_run(&agent, "go on", answer.get(), err.get());
        tw_conv_free(&conv);
        tw_mock_free(&mock);
        ASSERT_EQ(rc, turn.rc) << err.c_str();
        if (rc == 0) ASSERT_EQ(answer.view(), turn.expected);
        else ASSERT_EQ(err.view().rfind(turn.expected, 0), 0u) << err.c_str();
        requests += turn.requests;
        tool_calls += turn.tool_calls;
    }
    expect_no_growth(warm, usage_now());
    EXPECT_EQ(agent.requests, requests);
    EXPECT_EQ(agent.tool_calls, tool_calls);

    size_t records = 0;
    EXPECT_EQ(tw_session_count(&session, &records, err.get()), 0) << err.c_str();
    EXPECT_GE(records, static_cast<size_t>(kRounds));
    tw_host_free(host);
    tw_registry_free(&registry);
}

// One kind of exchange with the endpoint.
struct Exchange {
    const char *name;
    bool stream;
    HttpReply reply;
    int rc;
    long status;         // when rc is 0
    size_t ncalls;       // when rc is 0
    const char *expected; // the reply text, or the start of the error
};

std::string sse_delta(const std::string &delta) {
    return R"(data: {"choices":[{"index":0,"delta":)" + delta + "}]}";
}

// The server's side of the last connection may still be closing when curl
// has finished: measure once it has.
Usage quiet_usage(twtest::HttpServer &server) {
    EXPECT_TRUE(server.wait_idle(5000));
    return usage_now();
}

TEST(Endurance, CurlRequestsKeepDescriptorsAndMemoryFlat) {
    twtest::TempDir dir;
    const std::string tmp = dir.file("tmp");
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    twtest::EnvGuard tmpdir{"TMPDIR", tmp};
    twtest::EnvGuard no_dump{"TARNWICK_DUMP_REQUEST", std::nullopt};
    ASSERT_EQ(tw_log_open(dir.path().c_str(), "endurance"), 0); // every body goes to wire.jsonl too
    twtest::HttpServer server;
    tw_registry registry{};
    ASSERT_EQ(tw_builtin_register(&registry), 0);
    tw_transport transport{};
    // A key makes every request write its private header file too.
    tw_openai_transport(&transport, server.url("/v1/chat/completions").c_str(), "test-model", "sk-endurance",
                        &registry, 20);
    ASSERT_NE(transport.ctx, nullptr);

    const std::string echo_call =
        R"([{"id":"call_1","type":"function","function":{"name":"echo","arguments":"{\"text\":\"hi\"}"}}])";
    const std::vector<Exchange> exchanges = {
        {"whole answer", false,
         HttpReply::json(R"({"choices":[{"message":{"role":"assistant","content":"whole"}}],)"
                         R"("usage":{"prompt_tokens":5,"completion_tokens":1}})"),
         0, 200, 0, "whole"},
        {"whole tool call", false,
         HttpReply::json(R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":)" + echo_call +
                         "}}]}"),
         0, 200, 1, ""},
        {"whole error status", false, HttpReply::json(R"({"error":{"message":"bad key"}})", 401), 0, 401, 0,
         R"({"error":{"message":"bad key"}})"},
        {"streamed answer", true,
         HttpReply::sse({sse_delta(R"({"content":"str"})"), sse_delta(R"({"content":"eamed"})"), "data: [DONE]"}), 0,
         200, 0, "streamed"},
        {"streamed tool call", true,
         HttpReply::sse({sse_delta(R"({"tool_calls":[{"index":0,"id":"c1","type":"function",)"
                                   R"("function":{"name":"echo","arguments":"{}"}}]})"),
                         "data: [DONE]"}),
         0, 200, 1, ""},
        {"streamed error status", true, HttpReply::json(R"({"error":"no"})", 500), 0, 500, 0, R"({"error":"no"})"},
    };

    tw_conv conv{};
    ASSERT_EQ(tw_conv_push(&conv, "user", nullptr, "hello there"), 0);
    tw::OwnedBuf err;
    Usage warm;
    for (int round = 0; round < kRounds; ++round) {
        if (round == kWarmUp) warm = quiet_usage(server);
        const Exchange &ex = exchanges[round % exchanges.size()];
        SCOPED_TRACE(std::string("round ") + std::to_string(round) + ": " + ex.name);
        server.push(ex.reply);
        tw_reply reply{};
        tw_buf_clear(err.get());
        int rc = ex.stream ? transport.stream(transport.ctx, &conv, &reply, err.get(), nullptr, nullptr)
                           : transport.send(transport.ctx, &conv, &reply, err.get());
        std::string text = reply.text ? reply.text : "";
        long status = reply.status;
        size_t ncalls = reply.ncalls;
        tw_reply_free(&reply);
        ASSERT_EQ(rc, ex.rc) << err.c_str();
        if (rc == 0) {
            ASSERT_EQ(status, ex.status);
            ASSERT_EQ(ncalls, ex.ncalls);
            ASSERT_EQ(text, ex.expected);
        } else {
            ASSERT_EQ(err.view().rfind(ex.expected, 0), 0u) << err.c_str();
        }
        ASSERT_EQ(server.request_count(), 1u);
        server.forget_requests();
    }
    expect_no_growth(warm, quiet_usage(server));
    EXPECT_EQ(twtest::names_in(tmp), std::vector<std::string>{});
    tw_conv_free(&conv);
    tw_registry_free(&registry);
}

} // namespace
