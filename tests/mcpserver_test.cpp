// Tests of the MCP TCP server over real loopback sockets: framing, ids,
// errors, arguments as parsed, read-only refusal, many clients at once, who
// may connect, load and client faults, set-up failures and the stop on
// SIGTERM; and the tarnwick executable's --mcp mode from outside.
#include "gateways/mcpserver.hpp"
#include "fixtures/ports.hpp"
#include "fixtures/run.hpp"
#include "fixtures/testenv.hpp"
#include "frontend_support.hpp"
#include "platform/child.hpp"
#include "platform/owned_buf.hpp"
#include "tarnwick.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using tw::Fd;
using twtest::free_port;
using twtest::port_of;
namespace srv = tw::mcpserver;

// ---------------------------------------------------------------- tools

int raw_tool(const char *arguments, tw_buf *out, void *) { return tw_buf_puts(out, arguments); }

// Writes its arguments to the file named by user_data.
int touch_tool(const char *arguments, tw_buf *out, void *user_data) {
    twtest::write_file(static_cast<const std::string *>(user_data)->c_str(), arguments);
    return tw_buf_puts(out, "wrote it");
}

int fail_tool(const char *, tw_buf *out, void *) {
    tw_buf_puts(out, "partial ");
    return 1;
}

int quiet_tool(const char *, tw_buf *, void *) { return 0; }

// ---------------------------------------------------------------- sockets

// A loopback client that writes request text and reads reply lines.
class Client {
  public:
    explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    }
    bool connected() const { return connected_; }
    int fd() const { return fd_.get(); }

    void send(const std::string &text) { ASSERT_TRUE(tw::write_all(fd_.get(), text.data(), text.size())); }

    // The next line without its line feed; "<closed>" at the end of the
    // connection, "<timeout>" when nothing arrives for ten seconds.
    std::string line() {
        for (;;) {
            std::size_t lf = pending_.find('\n');
            if (lf != std::string::npos) {
                std::string l = pending_.substr(0, lf);
                pending_.erase(0, lf + 1);
                return l;
            }
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1) return "<timeout>";
            char buf[65536];
            ssize_t n = ::read(fd_.get(), buf, sizeof buf);
            if (n <= 0) return "<closed>";
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }

    std::string request(const std::string &text) {
        send(text + "\n");
        return line();
    }

    // Ends the connection with a reset, dropping whatever is unread.
    void reset() {
        linger l{1, 0};
        setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        fd_.reset();
    }
    void close() { fd_.reset(); }

  private:
    Fd fd_;
    bool connected_ = false;
    std::string pending_;
};

// The serving loop on a thread, listening on 127.0.0.1 at a port of the
// kernel's choice, with its own stop flag.
class Server {
  public:
    Server(const tw_registry *registry, bool autonomous) : Server(settings_for(registry, autonomous)) {}
    explicit Server(srv::Settings settings) : settings_(std::move(settings)) {
        tw::OwnedBuf err;
        listener_ = srv::open_listener("127.0.0.1", 0, err.get());
        EXPECT_TRUE(listener_) << err.c_str();
        port_ = port_of(listener_.get());
        thread_ = std::thread([this] {
            srv::serve(listener_.get(), settings_, stop_);
            finished_ = true;
        });
    }
    ~Server() {
        stop_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR); // wakes the waiting poll
        thread_.join();
    }
    static srv::Settings settings_for(const tw_registry *registry, bool autonomous) {
        srv::Settings settings;
        settings.registry = registry;
        settings.autonomous = autonomous;
        return settings;
    }
    int port() const { return port_; }
    bool finished() const { return finished_; }

  private:
    srv::Settings settings_;
    Fd listener_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

const std::string kInitResult = R"({"protocolVersion":"2024-11-05","capabilities":{"tools":{}},)"
                                R"("serverInfo":{"name":"tarnwick","version":"0.1.0"}})";

std::string call(const std::string &tool, const std::string &arguments_member, int id = 1) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
           "\"" + arguments_member + "}}";
}

std::string text_result(int id, const std::string &escaped_text) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"content":[{"type":"text","text":")" +
           escaped_text + "\"}]}}";
}

std::string error_reply(int id, int code, const std::string &message) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":{"code":)" + std::to_string(code) +
           R"(,"message":")" + message + "\"}}";
}

std::size_t count_of(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// A request that always gets an answer, sent after a case to show what the
// case itself was answered with.
const std::string kSentinel = R"({"id":424242,"method":"sentinel"})";
const std::string kSentinelReply = error_reply(424242, -32601, "unknown method");

// Sends one request line and returns every reply line it got.
std::vector<std::string> replies_to(Client &client, const std::string &line) {
    client.send(line + "\n" + kSentinel + "\n");
    std::vector<std::string> got;
    for (std::string l = client.line(); l != kSentinelReply; l = client.line()) {
        got.push_back(l);
        if (l == "<closed>" || l == "<timeout>") break;
    }
    return got;
}

class McpServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        touched_ = dir_.file("touched");
        tools_ = {
            {"raw", "Returns its arguments text", "{\"type\":\"object\"}", 0, raw_tool, nullptr},
            {"touch", "Writes a file", nullptr, TW_TOOL_MUTATE, touch_tool, &touched_},
            {"wipe", nullptr, "", TW_TOOL_DESTRUCTIVE, touch_tool, &touched_},
            {"fail", "Fails \"loudly\"", nullptr, 0, fail_tool, nullptr},
            {"quiet", "", nullptr, 0, quiet_tool, nullptr},
        };
        for (const tw_tool &t : tools_) ASSERT_EQ(tw_registry_add(&registry_, t), 0);
    }
    void TearDown() override { tw_registry_free(&registry_); }

    twtest::TempDir dir_;
    std::string touched_;
    std::vector<tw_tool> tools_;
    tw_registry registry_{};
};

// ---------------------------------------------------------------- protocol

TEST_F(McpServerTest, AnswersRequestsWithExactLines) {
    Server server(&registry_, false);
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    using Lines = std::vector<std::string>;
    struct Case {
        std::string request;
        Lines replies;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})",
         {R"({"jsonrpc":"2.0","id":1,"result":)" + kInitResult + "}"}},
        {R"({"method":"initialize"})", {R"({"jsonrpc":"2.0","id":-1,"result":)" + kInitResult + "}"}},
        {R"({"id":"abc","method":"initialize"})", {R"({"jsonrpc":"2.0","id":-1,"result":)" + kInitResult + "}"}},
        {R"({"id":2.9,"method":"initialize"})", {R"({"jsonrpc":"2.0","id":2,"result":)" + kInitResult + "}"}},
        {R"({"id":1,"method":"initialize"})" "\r", {R"({"jsonrpc":"2.0","id":1,"result":)" + kInitResult + "}"}},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}},
        {R"({"id":7,"method":"notifications/initialized"})", {error_reply(7, -32601, "unknown method")}},
        {R"({"id":0,"method":"ping"})", {error_reply(0, -32601, "unknown method")}},
        {R"({"id":-3.7,"method":"ping"})", {}},
        {R"({"id":3})", {}},
        {R"({"id":3,"method":42})", {}},
        {"not json", {}},
        {"", {}},
        {R"( {"id":1,"method":"initialize"})", {}},
        {R"([{"id":1,"method":"initialize"}])", {}},
        {"{not json", {error_reply(0, -32700, "parse error")}},
        {R"({"id":4,"method":"tools/call"})", {error_reply(4, -32602, "params.name is required")}},
        {R"({"id":4,"method":"tools/call","params":{"name":5}})", {error_reply(4, -32602, "params.name is required")}},
        {R"({"id":4,"method":"tools/call","params":"raw"})", {error_reply(4, -32602, "params.name is required")}},
        {call("nosuch", ""), {error_reply(1, -32601, "unknown tool")}},
        {call("raw", R"(,"arguments":{"text":"hi"})"), {text_result(1, R"({\"text\":\"hi\"})")}},
        {call("raw", ""), {text_result(1, "{}")}},
        // The tool gets the arguments as parsed, written back: exactly what
        // any other reader of the request saw.
        {call("raw", R"(,"arguments":{ "t" : "a}b{\"c", "n":{"x":[1.50, 1e3, -0]} })"),
         {text_result(1, R"({\"t\":\"a}b{\\\"c\",\"n\":{\"x\":[1.5,1000,-0]}})")}},
        {call("raw", R"(,"arguments":null)"), {text_result(1, "{}")}},
        {call("raw", R"(,"arguments":"{\"a\":1}")"), {text_result(1, "error: arguments are not an object")}},
        {call("raw", R"(,"arguments":[{"a":1}])"), {text_result(1, "error: arguments are not an object")}},
        {call("raw", R"(,"arguments":{"a":1,"b":2,"a":3})"),
         {text_result(1, "error: duplicate key 'a' in arguments")}},
        {call("raw", R"(,"arguments":{"o":[{"k":1,"k":1}]})"),
         {text_result(1, "error: duplicate key 'k' in arguments")}},
        {R"({"id":8,"method":"tools/call","params":{"name":"raw","name":"touch"}})",
         {error_reply(8, -32600, "invalid request: duplicate key 'name'")}},
        {R"({"id":8,"method":"initialize","id":9})", {error_reply(-1, -32600, "invalid request: duplicate key 'id'")}},
        {R"({"id":8,"method":"ping","extra":{"x":1,"x":2}})",
         {error_reply(8, -32600, "invalid request: duplicate key 'x'")}},
        {R"({"method":"tools/call","params":{"name":"raw"}})", {text_result(-1, "{}")}},
        {call("fail", ""), {text_result(1, "partial error: tool failed")}},
        {call("quiet", ""), {text_result(1, "")}},
        {call("touch", R"(,"arguments":{"a":1,"a":2})"),
         {error_reply(1, -32000, "tool needs authorization; start the server with --autonomous to allow mutating calls")}},
        {call("touch", R"(,"arguments":{})"),
         {error_reply(1, -32000, "tool needs authorization; start the server with --autonomous to allow mutating calls")}},
        {call("wipe", ""),
         {error_reply(1, -32000, "tool needs authorization; start the server with --autonomous to allow mutating calls")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(replies_to(client, c.request), c.replies);
    }
    EXPECT_FALSE(twtest::file_exists(touched_)); // refused tools never ran
}

TEST_F(McpServerTest, ListsEveryToolAndRunsFlaggedOnesWhenAutonomous) {
    Server server(&registry_, true);
    Client client(server.port());
    EXPECT_EQ(client.request(R"({"id":5,"method":"tools/list"})"),
              R"({"jsonrpc":"2.0","id":5,"result":{"tools":[)"
              R"({"name":"raw","description":"Returns its arguments text","inputSchema":{"type":"object"}},)"
              R"({"name":"touch","description":"Writes a file","inputSchema":{"type":"object","properties":{}}},)"
              R"({"name":"wipe","description":"","inputSchema":},)"
              R"({"name":"fail","description":"Fails \"loudly\"","inputSchema":{"type":"object","properties":{}}},)"
              R"({"name":"quiet","description":"","inputSchema":{"type":"object","properties":{}}}]}})");
    EXPECT_EQ(client.request(call("touch", R"(,"arguments":{"k":"v"})")), text_result(1, "wrote it"));
    EXPECT_EQ(twtest::read_file(touched_), R"({"k":"v"})");
}

TEST(McpBuiltins, ServesTheBuiltInToolsReadOnlyUnlessAutonomous) {
    twtest::TempDir dir;
    tw_registry registry{};
    ASSERT_EQ(tw_builtin_register(&registry), 0);
    const std::string target = dir.file("out.txt");
    const std::string write = call("write", R"(,"arguments":{"path":")" + target + R"(","content":"new text"})");
    {
        Server server(&registry, false);
        Client client(server.port());
        std::string listed = client.request(R"({"id":1,"method":"tools/list"})");
        std::string expected = R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)";
        for (std::size_t i = 0; i < registry.count; ++i) {
            const tw_tool &t = registry.tools[i];
            tw::OwnedBuf name, description;
            tw_json_escape(name.get(), t.name);
            tw_json_escape(description.get(), t.description ? t.description : "");
            expected += std::string(i ? "," : "") + R"({"name":")" + name->data + R"(","description":")" +
                        description.c_str() + R"(","inputSchema":)" + t.schema + "}";
        }
        EXPECT_EQ(listed, expected + "]}}");
        EXPECT_EQ(registry.count, 7u);
        EXPECT_EQ(client.request(call("echo", R"(,"arguments":{"text":"hi"})")), text_result(1, "hi"));
        EXPECT_EQ(client.request(write), error_reply(1, -32000, "tool needs authorization; start the server with "
                                                               "--autonomous to allow mutating calls"));
        EXPECT_FALSE(twtest::file_exists(target));
    }
    Server server(&registry, true);
    Client client(server.port());
    std::string reply = client.request(write);
    EXPECT_EQ(reply.find(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")"), 0u) << reply;
    EXPECT_EQ(twtest::read_file(target), "new text");
    tw_registry_free(&registry);
}

// ---------------------------------------------------------------- who may connect

// A web page can make a browser send a request to a loopback port, and an
// HTTP request can carry a JSON-RPC line in its body: a connection that does
// not open with a JSON-RPC request is closed before anything of it runs.
TEST_F(McpServerTest, ConnectionsThatDoNotOpenWithJsonRpcAreClosedUnheard) {
    Server server(&registry_, true); // a request that slipped through would run touch
    const std::string touch = call("touch", R"(,"arguments":{"by":"stranger"})") + "\n";
    const std::string openings[] = {
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(touch.size()) + "\r\n\r\n" + touch,
        "GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n" + touch,
        "\r\n" + touch,
        " " + touch,
        R"({"id":1})" "\n" + touch,
        "[" + touch,
        "{not json\n" + touch,
        std::string("\x16\x03\x01\x00\x05hello\n", 11) + touch,
    };
    testing::internal::CaptureStderr();
    for (const std::string &opening : openings) {
        SCOPED_TRACE(opening);
        Client client(server.port());
        client.send(opening);
        EXPECT_EQ(client.line(), "<closed>");
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "closed: not a JSON-RPC request\n"), std::size(openings)) << log;
    EXPECT_FALSE(twtest::file_exists(touched_));
}

TEST_F(McpServerTest, WithATokenOnlyClientsPresentingItAreServed) {
    srv::Settings settings = Server::settings_for(&registry_, true);
    settings.token = "s3cret-token";
    Server server(settings);
    auto initialize = [](const std::string &params) {
        return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + params + "}";
    };
    const std::string refused[] = {
        initialize("{}"),
        initialize(R"({"_meta":{"token":"wrong"}})"),
        initialize(R"({"_meta":{"token":"s3cret-toke"}})"),
        initialize(R"({"_meta":{"token":"s3cret-token!"}})"),
        initialize(R"({"_meta":{"token":7}})"),
        initialize(R"({"token":"s3cret-token"})"),
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"touch","_meta":{"token":"s3cret-token"}}})",
    };
    testing::internal::CaptureStderr();
    for (const std::string &first : refused) {
        SCOPED_TRACE(first);
        Client client(server.port());
        EXPECT_EQ(client.request(first + "\n" + call("touch", "")), "<closed>");
    }
    {
        // Before the token nobody may make the server hold much.
        Client client(server.port());
        client.send(R"({"id":1,"pad":")" + std::string(100000, 'p'));
        EXPECT_EQ(client.line(), "<closed>");
    }
    Client owner(server.port());
    EXPECT_EQ(owner.request(initialize(R"({"_meta":{"token":"s3cret-token"},"clientInfo":{}})")),
              R"({"jsonrpc":"2.0","id":1,"result":)" + kInitResult + "}");
    EXPECT_EQ(owner.request(call("touch", R"(,"arguments":{"by":"owner"})")), text_result(1, "wrote it"));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "closed: no valid token in its initialize request\n"), std::size(refused)) << log;
    EXPECT_EQ(count_of(log, "closed: no token in its first line\n"), 1u) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    EXPECT_EQ(twtest::read_file(touched_), R"({"by":"owner"})");
}

// A request sent from a process of its own, which may first become another
// user: bash opens the connection, writes the line and prints the first
// line of the answer ("" when the connection is closed without one).
std::string first_answer_to(int port, const std::string &request, bool as_nobody) {
    tw::SpawnOptions o;
    if (as_nobody) o.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    for (const char *arg : {"bash", "-c", R"(exec 3<>"/dev/tcp/127.0.0.1/$0" && printf '%s\n' "$1" >&3 && head -n 1 <&3)"})
        o.argv.push_back(arg);
    o.argv.push_back(std::to_string(port));
    o.argv.push_back(request);
    o.stderr_mode = tw::ChildStderr::Null;
    return twtest::run_to_end(o).output;
}

TEST_F(McpServerTest, OnlyProcessesOfTheServingUserAreServed) {
    Server server(&registry_, true);
    testing::internal::CaptureStderr();
    const bool can_become_nobody = ::geteuid() == 0 && !twtest::find_in_path("setpriv").empty();
    if (can_become_nobody) {
        EXPECT_EQ(first_answer_to(server.port(), call("touch", R"(,"arguments":{"by":"nobody"})"), true), "");
        EXPECT_FALSE(twtest::file_exists(touched_));
    }
    EXPECT_EQ(first_answer_to(server.port(), call("touch", R"(,"arguments":{"by":"owner"})"), false),
              text_result(1, "wrote it") + "\n");
    EXPECT_EQ(twtest::read_file(touched_), R"({"by":"owner"})");
    std::string log = testing::internal::GetCapturedStderr();
    if (!can_become_nobody) GTEST_SKIP() << "another user's client needs root and setpriv";
    EXPECT_EQ(count_of(log, "refused: a process of another user (uid 65534)\n"), 1u) << log;
}

// ---------------------------------------------------------------- framing and faults

// A request line of exactly n bytes before its line feed, padded in its
// arguments, with its id last (where the SDKs put it); the padding in pad.
std::string line_of(std::size_t n, std::string *pad = nullptr) {
    std::string head = R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"raw","arguments":{"t":")";
    std::string tail = R"("}},"id":5})";
    std::string padding(n - head.size() - tail.size(), 'x');
    if (pad) *pad = padding;
    return head + padding + tail;
}

TEST_F(McpServerTest, LongRequestsAreAnsweredAndLongerOnesRefusedBeforeTheClose) {
    {
        // Far beyond what a fixed receive buffer held, with the real bound.
        Server server(&registry_, false);
        Client client(server.port());
        std::string pad;
        std::string line = line_of(1 << 20, &pad);
        EXPECT_EQ(client.request(line), text_result(5, "{\\\"t\\\":\\\"" + pad + "\\\"}"));
        // Requests split across writes, and several in one write, are framed alike.
        client.send(R"({"id":6,"meth)");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        client.send("od\":\"initialize\"}\n{\"id\":7,\"method\":\"x\"}\n");
        EXPECT_EQ(client.line(), R"({"jsonrpc":"2.0","id":6,"result":)" + kInitResult + "}");
        EXPECT_EQ(client.line(), error_reply(7, -32601, "unknown method"));
    }
    srv::Settings settings = Server::settings_for(&registry_, false);
    settings.max_request = 4096;
    Server server(settings);
    const std::string too_large = "request too large: over 4096 bytes";
    std::string pad;
    const std::string longest = line_of(4096, &pad);
    struct Case {
        const char *name;
        std::string sent;
        std::vector<std::string> lines; // what the client reads, to the end
    } cases[] = {
        {"the longest line, then another", longest + "\n" + call("raw", "", 6) + "\n",
         {text_result(5, "{\\\"t\\\":\\\"" + pad + "\\\"}"), text_result(6, "{}")}},
        {"one byte more", line_of(4097) + "\n", {error_reply(5, -32600, too_large), "<closed>"}},
        {"a megabyte and no line feed, the id first",
         R"({"id":"x7","pad":")" + std::string(1 << 20, 'p'), {error_reply(-1, -32600, too_large), "<closed>"}},
        {"the id first", R"({"id":7,"pad":")" + std::string(1 << 20, 'p'), {error_reply(7, -32600, too_large), "<closed>"}},
        {"the id beyond the bound", line_of(100000) + "\n", {error_reply(-1, -32600, too_large), "<closed>"}},
    };
    testing::internal::CaptureStderr();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server.port());
        client.send(c.sent);
        std::vector<std::string> got;
        while (got.size() < c.lines.size()) got.push_back(client.line());
        EXPECT_EQ(got, c.lines);
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "closed: a request over 4096 bytes\n"), 4u) << log;
}

TEST_F(McpServerTest, TenThousandCallsOnOneConnection) {
    Server server(&registry_, false);
    Client client(server.port());
    for (int i = 0; i < 10000; ++i) {
        std::string n = std::to_string(i);
        std::string reply = client.request(call("raw", ",\"arguments\":{\"n\":" + n + "}", i));
        if (reply != text_result(i, "{\\\"n\\\":" + n + "}")) FAIL() << "request " << i << ": " << reply;
    }
}

// The server's end of one connection, served on a thread until the client
// shuts its side; then the socket's counters tell how the replies went out.
class ServedConnection {
  public:
    explicit ServedConnection(const tw_registry *registry)
        : listener_(srv::open_listener("127.0.0.1", 0, nullptr)), client_(port_of(listener_.get())),
          conn_(::accept(listener_.get(), nullptr, nullptr)),
          thread_([this, registry] { srv::serve_conn(conn_.get(), Server::settings_for(registry, false)); }) {}
    ~ServedConnection() { finish(); }
    Client &client() { return client_; }

    // Ends the client's sending, waits until the server has read to the
    // end, and returns the server socket's TCP counters.
    tcp_info finish() {
        if (thread_.joinable()) {
            ::shutdown(client_.fd(), SHUT_WR);
            thread_.join();
        }
        tcp_info info{};
        socklen_t len = sizeof info;
        ::getsockopt(conn_.get(), IPPROTO_TCP, TCP_INFO, &info, &len);
        return info;
    }

  private:
    Fd listener_;
    Client client_;
    Fd conn_;
    std::thread thread_;
};

TEST_F(McpServerTest, PipelinedRepliesLeaveTogetherAndNoneIsKeptBack) {
    const int calls = 1000;
    {
        ServedConnection served(&registry_);
        std::string burst;
        for (int i = 0; i < calls; ++i) burst += call("raw", ",\"arguments\":{\"n\":" + std::to_string(i) + "}", i) + "\n";
        std::thread writer([&] { served.client().send(burst); });
        for (int i = 0; i < calls; ++i) {
            std::string n = std::to_string(i);
            ASSERT_EQ(served.client().line(), text_result(i, "{\\\"n\\\":" + n + "}")) << "reply " << i;
        }
        writer.join();
        EXPECT_LT(served.finish().tcpi_data_segs_out, static_cast<unsigned>(calls / 4));
    }
    // A reply whose following lines get none of their own is not kept
    // waiting for lines the client never sends.
    for (const char *after : {R"({"method":"notifications/initialized"})", "not json", R"({"id":3})"}) {
        SCOPED_TRACE(after);
        ServedConnection served(&registry_);
        served.client().send(call("raw", "") + "\n" + after + "\n");
        EXPECT_EQ(served.finish().tcpi_notsent_bytes, 0u);
        EXPECT_EQ(served.client().line(), text_result(1, "{}"));
    }
}

int big_tool(const char *, tw_buf *out, void *) {
    static const std::string big(64 * 1024, 'b');
    return tw_buf_add(out, big.data(), big.size());
}

// Clients that hold a connection without finishing anything (silent, half a
// line, never reading their replies) do not keep the others waiting, and
// one that never reads is closed once its replies pile up.
TEST(McpClients, AreServedAtOnceAndNoneHoldsTheOthers) {
    tw_registry registry{};
    ASSERT_EQ(tw_registry_add(&registry, {"big", "64 KiB of text", nullptr, 0, big_tool, nullptr}), 0);
    ASSERT_EQ(tw_registry_add(&registry, {"raw", "its arguments", nullptr, 0, raw_tool, nullptr}), 0);
    srv::Settings settings = Server::settings_for(&registry, false);
    settings.max_unsent = 1 << 20;
    testing::internal::CaptureStderr();
    {
        Server server(settings);
        Client silent(server.port());
        Client half(server.port());
        half.send(R"({"id":1,"method":"initi)");
        Client deaf(server.port());
        // It sends calls and never reads, until the server hangs up on it.
        std::size_t sent = 0;
        std::thread writer([&] {
            for (;;) {
                const std::string one = call("big", "", static_cast<int>(sent)) + "\n";
                if (::send(deaf.fd(), one.data(), one.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(one.size())) break;
                ++sent;
            }
        });
        std::vector<std::unique_ptr<Client>> others;
        for (int i = 0; i < 50; ++i) {
            others.push_back(std::make_unique<Client>(server.port()));
            others.back()->send(call("raw", ",\"arguments\":{\"c\":" + std::to_string(i) + "}", i) + "\n");
        }
        for (int i = 0; i < 50; ++i)
            EXPECT_EQ(others[i]->line(), text_result(i, "{\\\"c\\\":" + std::to_string(i) + "}")) << "client " << i;
        writer.join();
        // The client that never read was cut off: what it finally reads ends.
        std::string line;
        std::size_t replies = 0;
        while ((line = deaf.line()) != "<closed>" && line != "<timeout>") ++replies;
        EXPECT_EQ(line, "<closed>");
        EXPECT_LT(replies, sent);
        half.send("alize\"}\n");
        EXPECT_EQ(half.line(), R"({"jsonrpc":"2.0","id":1,"result":)" + kInitResult + "}");
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "closed: not reading its replies\n"), 1u) << log;
    tw_registry_free(&registry);
}

std::string many_calls() {
    std::string many;
    for (int i = 0; i < 50; ++i) many += call("raw", R"(,"arguments":{"p":"pppppppppppppppppppp"})", i) + "\n";
    return many;
}

TEST_F(McpServerTest, ClientFaultsEndOnlyTheirConnection) {
    Server server(&registry_, false);
    const std::string init = R"({"id":1,"method":"initialize"})";
    const std::string init_reply = R"({"jsonrpc":"2.0","id":1,"result":)" + kInitResult + "}";
    struct Fault {
        const char *name;
        void (*act)(Client &);
    } faults[] = {
        {"half a line, then close", [](Client &c) { c.send(R"({"id":9,"method":"ini)"); c.close(); }},
        {"half a line, then reset", [](Client &c) { c.send(R"({"id":9,"method":"ini)"); c.reset(); }},
        {"connect and close", [](Client &c) { c.close(); }},
        {"20000 bytes, then close", [](Client &c) { c.send(std::string(20000, '{')); c.close(); }},
        // The first reply reaches a closed socket, which answers with a reset;
        // the writes of the following replies then fail (without SIGPIPE).
        {"vanish before the replies", [](Client &c) { c.send(many_calls()); c.close(); }},
        {"vanish with a reset", [](Client &c) { c.send(many_calls()); c.reset(); }},
    };
    for (const Fault &f : faults) {
        SCOPED_TRACE(f.name);
        {
            Client faulty(server.port());
            ASSERT_TRUE(faulty.connected());
            f.act(faulty);
        }
        // Nothing of the faulty connection carries over into the next one.
        Client next(server.port());
        EXPECT_EQ(next.request(init), init_reply);
    }
}

// A stop ends the serving at once, whatever the clients are doing.
TEST_F(McpServerTest, StopEndsServingWhateverTheClientsDo) {
    auto server = std::make_unique<Server>(&registry_, false);
    Client open(server->port());
    ASSERT_EQ(open.request(call("raw", "")), text_result(1, "{}"));
    Client half(server->port());
    half.send(R"({"id":1,"meth)");
    server.reset(); // stops and waits for the serving thread to end
    EXPECT_EQ(open.line(), "<closed>");
    EXPECT_EQ(half.line(), "<closed>");
}

// A connection that moves nothing for the idle time is closed, whether it
// ever sent anything or not.
TEST_F(McpServerTest, IdleConnectionsAreClosed) {
    srv::Settings settings = Server::settings_for(&registry_, false);
    settings.idle_ms = 50;
    testing::internal::CaptureStderr();
    {
        Server server(settings);
        Client silent(server.port());
        Client greeted(server.port());
        ASSERT_EQ(greeted.request(call("raw", "")), text_result(1, "{}"));
        EXPECT_EQ(silent.line(), "<closed>");
        EXPECT_EQ(greeted.line(), "<closed>");
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "closed: no traffic for 0.05 s\n"), 2u) << log;
}

// A stop signalled through the wake descriptor ends the wait for a client
// whenever it comes: before the flag is tested, while waiting, or in between
// (where a flag alone would leave the loop waiting for the next client).
TEST(McpAcceptLoop, WakeDescriptorEndsTheWaitForAClient) {
    for (int delay_ms : {0, 1, 20}) {
        SCOPED_TRACE(delay_ms);
        Fd listener = srv::open_listener("127.0.0.1", 0, nullptr);
        ASSERT_TRUE(listener);
        int wake[2];
        ASSERT_EQ(::pipe(wake), 0);
        Fd wake_read(wake[0]), wake_write(wake[1]);
        tw_registry empty{};
        std::atomic<bool> stop{false};
        std::atomic<bool> finished{false};
        std::thread loop([&] {
            srv::accept_loop(listener.get(), &empty, false, stop, wake_read.get());
            finished = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        stop = true;
        ASSERT_TRUE(tw::write_all(wake_write.get(), "", 1));
        twtest::eventually([&] { return finished.load(); }, 5000);
        EXPECT_TRUE(finished);
        if (!finished) ::shutdown(listener.get(), SHUT_RDWR); // lets the thread end all the same
        loop.join();
    }
}

// ---------------------------------------------------------------- the exported server

TEST(McpServe, SetUpFailuresAppendOneLine) {
    Fd busy = srv::open_listener("127.0.0.1", 0, nullptr);
    ASSERT_TRUE(busy);
    int busy_port = port_of(busy.get());
    struct Case {
        const char *address;
        int port;
        std::string message;
    } cases[] = {
        {"localhost", 0, "mcp: 'localhost' is not an address"},
        {"1.2.3.400", 0, "mcp: '1.2.3.400' is not an address"},
        {"::1", 0, "mcp: '::1' is not an address"},
        {"127.0.0.1", busy_port, "mcp: bind 127.0.0.1:" + std::to_string(busy_port) + ": Address already in use"},
        {"", busy_port, "mcp: bind 127.0.0.1:" + std::to_string(busy_port) + ": Address already in use"},
        {"192.0.2.1", 0, "mcp: 192.0.2.1 is not a loopback address: serving there needs a token"},
        {"0.0.0.0", 0, "mcp: 0.0.0.0 is not a loopback address: serving there needs a token"},
    };
    tw_registry empty{};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        tw::OwnedBuf err;
        tw_buf_puts(err.get(), "kept;");
        EXPECT_EQ(tw_mcp_serve(&empty, c.address, c.port, 0, err.get()), -1);
        EXPECT_EQ(std::string(err->data), "kept;" + c.message);
    }
    // With a token the server may bind beyond loopback.
    tw_mcp_server *server = tw_mcp_server_new(&empty, 0);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(tw_mcp_server_token(server, "s3cret"), 0);
    EXPECT_EQ(tw_mcp_server_idle(server, 0), -1);
    EXPECT_EQ(tw_mcp_server_idle(server, TW_MCP_IDLE_MAX + 1), -1);
    EXPECT_EQ(tw_mcp_server_idle(server, 60), 0);
    tw::OwnedBuf err;
    EXPECT_EQ(tw_mcp_server_run(server, "192.0.2.1", 0, err.get()), -1);
    EXPECT_EQ(std::string(err.view()), "mcp: bind 192.0.2.1:0: Cannot assign requested address");
    tw_mcp_server_free(server);
}

// The process-wide stop flag is never cleared, so this is the one test that
// signals the exported server.
TEST_F(McpServerTest, SigtermStopsTheExportedServer) {
    int port = free_port();
    int result = -2;
    testing::internal::CaptureStderr();
    std::thread thread([&] { result = tw_mcp_serve(&registry_, nullptr, port, 0, nullptr); });
    std::string reply;
    twtest::eventually(
        [&] {
            Client client(port);
            if (client.connected()) reply = client.request(R"({"id":1,"method":"initialize"})");
            return !reply.empty();
        },
        5000, 10);
    EXPECT_EQ(reply, R"({"jsonrpc":"2.0","id":1,"result":)" + kInitResult + "}");
    // Clients that hold their connections do not hold the stop.
    Client silent(port), half(port);
    half.send(R"({"id":2,"meth)");
    // The handlers are in place once a request was answered; the signal goes
    // to the serving thread, whose wait it ends.
    pthread_kill(thread.native_handle(), SIGTERM);
    thread.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(silent.line(), "<closed>");
    // A second server in a stopped process sets up, reports, and stops at once.
    int second = free_port();
    EXPECT_EQ(tw_mcp_serve(&registry_, "127.0.0.1", second, 1, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tarnwick: MCP server on 127.0.0.1:" + std::to_string(port) +
                  " (5 tools, read only)\ntarnwick: MCP server stopped\n"
                  "tarnwick: MCP server on 127.0.0.1:" + std::to_string(second) +
                  " (5 tools, mutating allowed)\ntarnwick: MCP server stopped\n");
}

// ---------------------------------------------------------------- tarnwick --mcp

// build/tarnwick --mcp ADDRESS with more arguments, in dir, its standard
// error collected with its output.
class ServingProcess {
  public:
    ServingProcess(const twtest::TempDir &dir, const std::string &address, const std::vector<std::string> &args,
                   const std::vector<std::string> &env = {}) {
        tw::SpawnOptions o;
        o.argv = {fronttest::tarnwick(), "--mcp", address, "--no-config"};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.search_path = false;
        o.cwd = dir.path();
        o.extra_env = {"HOME=" + dir.path()};
        o.extra_env.insert(o.extra_env.end(), env.begin(), env.end());
        o.unset_env = fronttest::foreign_variables();
        o.stderr_mode = tw::ChildStderr::Merge;
        std::string error;
        started_ = child_.start(o, error) && twtest::collect_until(child_, log_, "tarnwick: MCP server on");
        if (!started_) log_ += error;
    }
    bool started() const { return started_; }
    // Asks it to stop; its exit code, -1 when it does not stop.
    int stop() {
        ::kill(child_.pid(), SIGTERM);
        if (!twtest::collect_until(child_, log_, "tarnwick: MCP server stopped\n")) return -1;
        return tw::exit_code_of(child_.wait());
    }
    const std::string &log() const { return log_; }

  private:
    tw::Child child_;
    std::string log_;
    bool started_ = false;
};

std::string write_call(const std::string &by) {
    return call("write", R"(,"arguments":{"path":"by-)" + by + R"(.txt","content":")" + by + "\"}");
}

TEST(McpProcess, ServesOnlyItsOwnersMcpClientsAndStopsWhateverTheyDo) {
    twtest::TempDir dir;
    const int port = free_port();
    ServingProcess server(dir, "127.0.0.1:" + std::to_string(port), {"--autonomous"});
    ASSERT_TRUE(server.started()) << server.log();
    {
        Client web(port);
        const std::string body = write_call("web") + "\n";
        web.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                 body);
        EXPECT_EQ(web.line(), "<closed>");
    }
    const bool can_become_nobody = ::geteuid() == 0 && !twtest::find_in_path("setpriv").empty();
    if (can_become_nobody) {
        EXPECT_EQ(first_answer_to(port, write_call("nobody"), true), "");
    }
    Client owner(port);
    EXPECT_EQ(owner.request(write_call("owner")).find(R"({"jsonrpc":"2.0","id":1,"result":)"), 0u);
    {
        // A request line far beyond the bound gets its error, and the line
        // is not held: the server's largest resident size stays well below it.
        Client big(port);
        big.send(R"({"id":3,"method":"tools/call","params":{"name":"write","arguments":{"content":")" +
                 std::string(std::size_t{128} << 20, 'c'));
        EXPECT_EQ(big.line(), error_reply(3, -32600, "request too large: over 16777216 bytes"));
        EXPECT_EQ(big.line(), "<closed>");
    }
    Client silent(port), half(port), deaf(port);
    half.send(R"({"id":2,"meth)");
    deaf.send(many_calls());
    EXPECT_EQ(server.stop(), 0) << server.log();
    rusage used{};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &used), 0);
    // The line alone is 128 MiB: a server that held it would pass this
    // bound whatever its build, and a sanitized one stays under it without.
    if (!twtest::under_valgrind()) {
        EXPECT_LT(used.ru_maxrss, 128 * 1024) << "KiB at the peak of the largest child";
    }
    EXPECT_EQ(twtest::read_file(dir.file("by-owner.txt")), "owner");
    EXPECT_FALSE(twtest::file_exists(dir.file("by-web.txt")));
    EXPECT_FALSE(twtest::file_exists(dir.file("by-nobody.txt")));
    EXPECT_EQ(count_of(server.log(), "closed: not a JSON-RPC request\n"), 1u) << server.log();
    if (can_become_nobody) {
        EXPECT_EQ(count_of(server.log(), "refused: a process of another user (uid 65534)\n"), 1u) << server.log();
    }
}

TEST(McpProcess, ServesBeyondLoopbackOnlyWithAToken) {
    twtest::TempDir dir;
    const std::string port = std::to_string(free_port());
    struct Refusal {
        std::vector<std::string> args;
        int code;
        std::string message;
    } refusals[] = {
        {{"--mcp", "0.0.0.0:" + port}, 1, "mcp: 0.0.0.0 is not a loopback address: serving there needs a token"},
        {{"--mcp", "0.0.0.0:" + port, "--mcp-token-env", "TW_TEST_NO_SUCH_TOKEN"},
         2,
         "--mcp-token-env: TW_TEST_NO_SUCH_TOKEN is not set or empty"},
        {{"--mcp", port, "--mcp-idle", "0"}, 2, "--mcp-idle: 0 is not between 1 and 604800 seconds"},
        {{"--mcp", port, "--mcp-idle", "soon"}, 2, "--mcp-idle: not a number: 'soon'"},
    };
    for (const Refusal &r : refusals) {
        std::vector<std::string> args = r.args;
        args.push_back("--no-config");
        fronttest::Ran ran = fronttest::run_tarnwick(dir, args);
        EXPECT_EQ(ran.code, r.code) << r.message;
        EXPECT_NE(ran.err.find(r.message), std::string::npos) << ran.err;
    }
    ServingProcess server(dir, "0.0.0.0:" + port, {"--mcp-token-env", "TW_TEST_MCP_TOKEN"},
                          {"TW_TEST_MCP_TOKEN=tok-3141"});
    ASSERT_TRUE(server.started()) << server.log();
    Client stranger(std::stoi(port));
    EXPECT_EQ(stranger.request(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"), "<closed>");
    Client owner(std::stoi(port));
    EXPECT_EQ(owner.request(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"_meta":{"token":"tok-3141"}}})"),
              R"({"jsonrpc":"2.0","id":1,"result":)" + kInitResult + "}");
    EXPECT_EQ(owner.request(call("echo", R"(,"arguments":{"text":"hi"})", 2)), text_result(2, "hi"));
    EXPECT_EQ(server.stop(), 0) << server.log();
    EXPECT_EQ(server.log().find("tok-3141"), std::string::npos) << server.log();
}

} // namespace
