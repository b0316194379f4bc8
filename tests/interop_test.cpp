// The executable's gateway modes against real peers. The official MCP client
// (the TypeScript SDK pinned in tests/interop) against the three MCP servers:
// tarnwick --mcp-stdio, a program serving a libmcp table, and tarnwick --mcp
// over TCP. The stdio mode's own guarantees, checked with raw JSON-RPC lines:
// read only unless autonomous, arguments passed on exactly, and a protocol
// stream no tool can touch. tarnwick --telegram against a fake Bot API.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/file.h>

#include "fixtures/ports.hpp"
#include "frontend_support.hpp"
#include "npm_packages.hpp"
#include "platform/json.hpp"

namespace {

using fronttest::build_dir;
using fronttest::tarnwick;
using twtest::collect_until;

// The build tree's copy of tests/interop, with the packages installed beside it.
const std::string kInterop = fronttest::interop_dir();
const std::string kFileLine = "interop line one";

struct Output {
    int code = -1;
    std::string text; // standard output and standard error together
};

// Runs a child to its end with stderr merged into its output.
Output run_merged(tw::SpawnOptions o) {
    o.search_path = false;
    o.stderr_mode = tw::ChildStderr::Merge;
    o.unset_env = fronttest::foreign_variables();
    twtest::Finished done = twtest::run_to_end(o, 120000);
    return {done.code, done.started ? done.output : done.error};
}

::testing::Environment *const sdk_install = ::testing::AddGlobalTestEnvironment(new fronttest::NpmPackages);

// What the client saw, from the one JSON line it prints.
struct Seen {
    std::string server, echo, read;
    std::vector<std::string> tools;
};

bool parse_seen(const std::string &output, Seen &seen) {
    auto at = output.find("{\"server\"");
    if (at == std::string::npos) return false;
    std::string line = output.substr(at, output.find('\n', at) - at);
    tw::JsonTree root(mcp_parse(line.c_str()));
    if (!root) return false;
    auto text = [&](const char *name) {
        const char *s = mcp_arg_string(root.get(), name);
        return std::string(s ? s : "");
    };
    seen.server = text("server");
    seen.echo = text("echo");
    seen.read = text("read");
    const mcp_json *tools = mcp_arg(root.get(), "tools");
    for (size_t i = 0; i < mcp_array_len(tools); ++i)
        if (const char *name = mcp_json_string(mcp_array_at(tools, i))) seen.tools.push_back(name);
    return true;
}

class Interop : public ::testing::Test {
  protected:
    twtest::TempDir dir;
    std::string read_path = dir.file("read-me.txt");

    void SetUp() override { twtest::write_file(read_path, kFileLine + "\nsecond line\n"); }

    // Runs the client with its transport arguments and checks what it saw.
    void drive(const std::vector<std::string> &transport, const std::string &server_name) {
        tw::SpawnOptions o;
        o.argv = {"/bin/sh", kInterop + "/run.sh"};
        o.argv.insert(o.argv.end(), transport.begin(), transport.end());
        o.cwd = dir.path();
        o.extra_env = {"HOME=" + dir.path(), "READ_PATH=" + read_path};
        Output out = run_merged(o);
        ASSERT_EQ(out.code, 0) << out.text;
        Seen seen;
        ASSERT_TRUE(parse_seen(out.text, seen)) << out.text;
        EXPECT_EQ(seen.server, server_name) << out.text;
        EXPECT_NE(std::find(seen.tools.begin(), seen.tools.end(), "echo"), seen.tools.end()) << out.text;
        EXPECT_NE(std::find(seen.tools.begin(), seen.tools.end(), "read"), seen.tools.end()) << out.text;
        EXPECT_EQ(seen.echo, "hello from the sdk");
        EXPECT_NE(seen.read.find(kFileLine), std::string::npos) << seen.read;
    }
};

TEST_F(Interop, TarnwickOverStdio) {
    drive({"stdio", tarnwick(), "--mcp-stdio", "--no-config"}, "tarnwick");
}

TEST_F(Interop, TableServerOverStdio) { drive({"stdio", build_dir() + "/tests/table_server"}, "table_server"); }

TEST_F(Interop, TarnwickOverTcp) {
    int port = twtest::free_port();
    ASSERT_GT(port, 0);
    tw::SpawnOptions o;
    o.argv = {tarnwick(), "--mcp", "127.0.0.1:" + std::to_string(port), "--no-config"};
    o.search_path = false;
    o.cwd = dir.path();
    o.extra_env = {"HOME=" + dir.path()};
    o.unset_env = fronttest::foreign_variables();
    o.stderr_mode = tw::ChildStderr::Merge;
    tw::Child server;
    std::string error;
    ASSERT_TRUE(server.start(o, error)) << error;
    std::string log;
    ASSERT_TRUE(collect_until(server, log, "MCP server on 127.0.0.1:" + std::to_string(port))) << log;

    drive({"tcp", "127.0.0.1", std::to_string(port)}, "tarnwick");

    ::kill(server.pid(), SIGTERM);
    EXPECT_TRUE(collect_until(server, log, "MCP server stopped")) << log;
    EXPECT_EQ(tw::exit_code_of(server.wait()), 0) << log;
}

// The stdio mode driven with raw lines: every reply by id (the text of its
// content, whether it is flagged as an error), and every line on standard
// output checked to be a JSON-RPC message.
struct Reply {
    std::string text;
    bool is_error = false;
};

std::map<int, Reply> serve_lines(const twtest::TempDir &dir, bool autonomous, const std::string &lines) {
    std::vector<std::string> args = {"--mcp-stdio", "--no-config"};
    if (autonomous) args.push_back("--autonomous");
    fronttest::Ran ran = fronttest::run_tarnwick(dir, args, {}, lines);
    EXPECT_EQ(ran.code, 0) << ran.err;
    std::map<int, Reply> replies;
    size_t start = 0;
    while (start < ran.out.size()) {
        size_t end = ran.out.find('\n', start);
        std::string line = ran.out.substr(start, end - start);
        start = end == std::string::npos ? ran.out.size() : end + 1;
        tw::JsonTree msg(mcp_parse(line.c_str()));
        EXPECT_TRUE(msg && mcp_arg_string(msg.get(), "jsonrpc")) << "not JSON-RPC on standard output: " << line;
        const mcp_json *result = mcp_arg(msg.get(), "result");
        Reply r;
        const char *text = mcp_arg_string(mcp_array_at(mcp_arg(result, "content"), 0), "text");
        r.text = text ? text : "";
        r.is_error = mcp_arg_bool(result, "isError", 0) == 1;
        replies[mcp_arg_int(msg.get(), "id", -1)] = r;
    }
    return replies;
}

std::string call(int id, const std::string &tool, const std::string &arguments) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
           ",\"method\":\"tools/call\",\"params\":{\"name\":\"" + tool + "\",\"arguments\":" + arguments + "}}\n";
}

// Braces, quotes, escapes, control bytes (a zero byte among them) and UTF-8,
// as the client sends them.
const std::string kContentJson = R"("a \"quoted\" {brace} \\ back\tslash \u00e9 \u20ac\u0000\n")";
const std::string kContent = std::string("a \"quoted\" {brace} \\ back\tslash \xc3\xa9 \xe2\x82\xac") + '\0' + "\n";

std::string mixed_session() {
    return "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n"
           "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n" +
           call(2, "write", R"({"path":"out.txt","content":)" + kContentJson + "}") +
           call(3, "read", R"({"path":"in.txt","offset":2,"limit":1.0,"extra":[true,null,-0.5,1e3]})") +
           // cat reads whatever standard input it is given, to its end; the
           // padding keeps the ping beyond what the server has buffered.
           call(4, "run", R"({"command":"cat; echo ran"})") +
           "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/padding\",\"params\":{\"pad\":\"" +
           std::string(16384, 'x') + "\"}}\n{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"ping\"}\n";
}

const char *const kRefusal = "tool needs authorization; start the server with --autonomous to allow mutating calls";

TEST(McpStdioMode, ReadOnlyRefusesFlaggedTools) {
    twtest::TempDir dir;
    twtest::write_file(dir.file("in.txt"), "line one\nline two\nline three\n");
    auto replies = serve_lines(dir, false, mixed_session());
    EXPECT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies.count(-1), 0u) << "the notification got a reply";
    for (int id : {2, 4}) {
        EXPECT_TRUE(replies[id].is_error) << id;
        EXPECT_EQ(replies[id].text, kRefusal) << id;
    }
    EXPECT_FALSE(twtest::file_exists(dir.file("out.txt")));
    EXPECT_FALSE(replies[3].is_error);
    EXPECT_NE(replies[3].text.find("line two"), std::string::npos) << replies[3].text;
    EXPECT_EQ(replies[3].text.find("line one"), std::string::npos) << replies[3].text;
    EXPECT_EQ(replies[3].text.find("line three"), std::string::npos) << replies[3].text;
}

TEST(McpStdioMode, AutonomousRunsThemWithExactArgumentsAndKeepsStdinToItself) {
    twtest::TempDir dir;
    twtest::write_file(dir.file("in.txt"), "line one\nline two\n");
    auto replies = serve_lines(dir, true, mixed_session());
    EXPECT_EQ(replies.size(), 5u);
    EXPECT_FALSE(replies[2].is_error) << replies[2].text;
    EXPECT_EQ(twtest::read_file(dir.file("out.txt")), kContent);
    // The shell read nothing of the requests, and the ping after it was answered.
    EXPECT_EQ(replies[4].text, "ran\n\n[exit status 0]") << replies[4].text;
    EXPECT_EQ(replies.count(5), 1u);
}

TEST(TelegramMode, AnswersAllowedSenderWithTokenFromSessionDir) {
    twtest::TempDir dir;
    twtest::EnvGuard no_env_token("TARNWICK_TELEGRAM_TOKEN", std::nullopt);
    twtest::write_file(dir.file("tw.conf"), "telegram_allow = 41, 42\n");
    twtest::HttpServer model;
    model.set_handler([](const twtest::HttpRequest &) { return fronttest::answer_reply("hello back"); });
    twtest::HttpServer bot;
    std::atomic<bool> delivered{false};
    bot.set_handler([&](const twtest::HttpRequest &r) {
        if (r.path().find("/getUpdates") == std::string::npos) return twtest::HttpReply::json(R"({"ok":true})");
        if (!delivered.exchange(true))
            return twtest::HttpReply::json(
                R"({"ok":true,"result":[{"update_id":7,"message":{"text":"hi","chat":{"id":99},"from":{"id":42}}}]})");
        auto idle = twtest::HttpReply::json(R"({"ok":true,"result":[]})");
        idle.delay_ms = 100;
        return idle;
    });

    // Without a token the mode says where to put one.
    auto ran = fronttest::run_tarnwick(dir, {"--telegram", "--config", dir.file("tw.conf"), "--endpoint",
                                             model.url("/v1/chat/completions"), "--model", "m"});
    EXPECT_EQ(ran.code, 2);
    EXPECT_NE(ran.err.find("no Telegram bot token: put it in " + dir.path() +
                           "/.tarnwick/telegram.token or set TARNWICK_TELEGRAM_TOKEN"),
              std::string::npos)
        << ran.err;
    EXPECT_EQ(bot.request_count(), 0u);

    // The file wins over the environment.
    std::filesystem::create_directories(dir.file(".tarnwick"));
    twtest::write_file(dir.file(".tarnwick/telegram.token"), "123:file-token\n", 0600);
    tw::SpawnOptions o;
    o.argv = {tarnwick(), "--telegram", "--config", dir.file("tw.conf"), "--endpoint",
              model.url("/v1/chat/completions"), "--model", "m"};
    o.search_path = false;
    o.cwd = dir.path();
    o.extra_env = {"HOME=" + dir.path(), "TARNWICK_TELEGRAM_API=" + bot.url(""),
                   "TARNWICK_TELEGRAM_TOKEN=from-environment"};
    o.unset_env = fronttest::foreign_variables();
    o.stderr_mode = tw::ChildStderr::Merge;
    tw::Child gateway;
    std::string error, log;
    ASSERT_TRUE(gateway.start(o, error)) << error;
    ASSERT_TRUE(collect_until(gateway, log, "gateway listening (allow: 41, 42)")) << log;
    std::optional<twtest::HttpRequest> sent;
    twtest::eventually(
        [&] {
            for (const auto &r : bot.requests())
                if (r.path().find("/sendMessage") != std::string::npos) sent = r;
            return sent.has_value();
        },
        30000, 50);
    ASSERT_TRUE(sent) << log;
    EXPECT_EQ(sent->path(), "/bot123:file-token/sendMessage");
    EXPECT_EQ(sent->body, R"({"chat_id":99,"text":"hello back"})");
    ::kill(gateway.pid(), SIGTERM);
    EXPECT_TRUE(collect_until(gateway, log, "gateway stopped")) << log;
    EXPECT_EQ(tw::exit_code_of(gateway.wait()), 0) << log;
    EXPECT_EQ(log.find("file-token"), std::string::npos) << log;
}

} // namespace
