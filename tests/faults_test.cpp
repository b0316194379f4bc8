// The system under faults: a chat endpoint that closes mid-stream, sends
// garbage or goes silent, curl killed under the transport, a session
// directory that stops taking writes, MCP clients that vanish mid-reply,
// delegates killed, and command scripts whose background jobs keep the
// output open. Each fault must end in its failure text with no temporary
// file, child process, zombie or descriptor left behind.
#include <gtest/gtest.h>

#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "delegate/delegate.hpp"
#include "fixtures/http_server.hpp"
#include "fixtures/ports.hpp"
#include "fixtures/testenv.hpp"
#include "gateways/mcpserver.hpp"
#include "host/cmdscript.hpp"
#include "platform/dir.hpp"
#include "platform/field.hpp"
#include "platform/owned_buf.hpp"
#include "tarnwick.h"

namespace {

using twtest::eventually;
using twtest::HttpReply;

// ------------------------------------------------------------ processes

struct Proc {
    pid_t pid;
    char state; // as /proc shows it: 'Z' for a zombie
    std::string comm;
};

// The children of this process, zombies included, read from /proc.
std::vector<Proc> children() {
    std::vector<Proc> found;
    const long self = static_cast<long>(::getpid());
    tw::list_dir("/proc", [&](std::string_view name) {
        if (!std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) return true;
        // "pid (comm) state ppid ...", where comm may hold blanks and parentheses.
        std::string stat = twtest::read_file("/proc/" + std::string(name) + "/stat");
        std::size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) return true;
        if (std::strtol(stat.c_str() + close + 4, nullptr, 10) == self)
            found.push_back({static_cast<pid_t>(std::stol(std::string(name))), stat[close + 2],
                             stat.substr(open + 1, close - open - 1)});
        return true;
    });
    return found;
}

std::string describe(const std::vector<Proc> &procs) {
    std::string text;
    for (const auto &p : procs) text += std::to_string(p.pid) + " " + p.comm + " (" + p.state + ") ";
    return text;
}

// Makes this process the reaper of the orphans its children leave, so that
// a process left running anywhere below shows up here as a child. At the
// end whatever is left is killed and reaped.
class Reaper {
  public:
    Reaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Reaper() {
        // What a killed process leaves becomes a child here in turn.
        for (auto left = children(); !left.empty(); left = children())
            for (const auto &p : left) {
                ::kill(p.pid, SIGKILL);
                ::waitpid(p.pid, nullptr, 0);
            }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    Reaper(const Reaper &) = delete;
    Reaper &operator=(const Reaper &) = delete;

    // What still runs once everything killed had time to die ("" when
    // nothing). Zombies are orphans whose end this process, standing in
    // for init, has yet to collect: they are reaped here.
    static std::string still_running() {
        auto running = [] {
            std::vector<Proc> live;
            for (const auto &p : children())
                if (p.state != 'Z') live.push_back(p);
            return live;
        };
        eventually([&] { return running().empty(); });
        for (const auto &p : children())
            if (p.state == 'Z') ::waitpid(p.pid, nullptr, 0);
        return describe(running());
    }
};

// Waits for a pid a script wrote into path and sends it sig.
void kill_when_written(const std::string &path, int sig) {
    eventually([&] {
        std::string text = twtest::file_exists(path) ? twtest::read_file(path) : "";
        return !text.empty() && text.back() == '\n';
    });
    std::string text = twtest::read_file(path);
    if (!text.empty()) ::kill(static_cast<pid_t>(std::stol(text)), sig);
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    tw::list_dir("/proc/self/fd", [&](std::string_view) { return ++n, true; });
    return n;
}

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// ------------------------------------------------------------ chat endpoint

std::string sse_chunk(const std::string &delta) { return R"(data: {"choices":[{"index":0,"delta":)" + delta + "}]}"; }

// A reply that sends its first piece, then nothing for far longer than any
// test waits (empty chunks are pauses that send nothing).
HttpReply stalls_after(std::string first, bool stream) {
    HttpReply r;
    if (stream) r.headers.emplace_back("Content-Type", "text/event-stream");
    r.chunks.push_back(std::move(first));
    r.chunks.resize(300);
    r.chunk_delay_ms = 200;
    return r;
}

HttpReply closes_mid_body(HttpReply r) {
    r.close_mid_body = true;
    return r;
}

HttpReply raw(std::string bytes) {
    HttpReply r;
    r.raw = std::move(bytes);
    return r;
}

// One misbehaving endpoint (or curl): the reply it gets, the signal curl is
// killed with once the request arrived (0: none), and the failure text.
// "{url}" stands for the endpoint's URL; with prefix only the start of the
// text is fixed.
struct EndpointFault {
    const char *name;
    bool stream;
    HttpReply reply;
    long timeout;
    int kill_curl;
    std::string err;
    bool prefix;
};

void PrintTo(const EndpointFault &c, std::ostream *os) { *os << c.name; }

class TransportFault : public ::testing::TestWithParam<EndpointFault> {};

TEST_P(TransportFault, FailsAndLeavesNothingBehind) {
    const EndpointFault &c = GetParam();
    twtest::TempDir dir;
    std::string tmp = dir.file("tmp");
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    twtest::EnvGuard tmpdir("TMPDIR", tmp);
    twtest::EnvGuard no_dump("TARNWICK_DUMP_REQUEST", std::nullopt);
    tw_registry registry{};
    ASSERT_EQ(tw_builtin_register(&registry), 0);
    const std::size_t descriptors = open_descriptors();
    std::vector<std::string> deltas;
    {
        twtest::HttpServer server;
        server.push(c.reply);
        std::string url = server.url("/v1/chat/completions");
        tw_transport t{};
        tw_openai_transport(&t, url.c_str(), "m", "sk-faults", &registry, c.timeout);
        std::thread killer([&] {
            if (!c.kill_curl || !server.wait_requests(1, 10000)) return;
            for (const auto &p : children())
                if (p.comm == "curl") ::kill(p.pid, c.kill_curl);
        });
        tw_conv conv{};
        tw_conv_push(&conv, "user", nullptr, "hello");
        tw_reply reply{};
        tw::OwnedBuf err;
        auto on_delta = [](void *ctx, int, const char *text) { static_cast<std::vector<std::string> *>(ctx)->push_back(text); };
        int rc = c.stream ? t.stream(t.ctx, &conv, &reply, err.get(), on_delta, &deltas)
                          : t.send(t.ctx, &conv, &reply, err.get());
        killer.join();
        EXPECT_EQ(rc, -1);
        std::string expected = replace_all(c.err, "{url}", url);
        std::string got(err.view());
        if (c.prefix) EXPECT_EQ(got.substr(0, expected.size()), expected) << got;
        else EXPECT_EQ(got, expected);
        EXPECT_EQ(got.find('\n'), std::string::npos) << got;
        EXPECT_LE(got.size(), url.size() + 400) << "the message quotes at most 300 bytes of what was sent";
        EXPECT_EQ(server.requests().size(), 1u);
        tw_reply_free(&reply);
        tw_conv_free(&conv);
    }
    // curl was reaped before the call returned, and its files removed.
    EXPECT_EQ(describe(children()), "");
    EXPECT_EQ(twtest::names_in(tmp), std::vector<std::string>{});
    EXPECT_EQ(open_descriptors(), descriptors);
    tw_registry_free(&registry);
}

const std::string kAnswer = R"({"choices":[{"message":{"role":"assistant","content":"complete answer"}}]})";
const std::string kGarbage = std::string("\x89PNG\r\n\x1a\n\x01\xfe\xff garbage {[\"", 20) + std::string(2000, '\x07');

INSTANTIATE_TEST_SUITE_P(
    Endpoint, TransportFault,
    ::testing::Values(
        EndpointFault{"whole_closed_mid_body", false, closes_mid_body(HttpReply::json(kAnswer)), 20, 0,
                      "openai: transfer failed for {url}: curl: (18) ", true},
        EndpointFault{"stream_closed_after_a_delta", true,
                      closes_mid_body(HttpReply::sse({sse_chunk(R"({"content":"par"})"), sse_chunk(R"({"content":"t"})")})),
                      20, 0, "openai: stream failed for {url}: curl: (18) ", true},
        EndpointFault{"whole_not_http_at_all", false, raw(kGarbage), 20, 0, "openai: transfer failed for {url}: curl: (",
                      true},
        EndpointFault{"stream_not_http_at_all", true, raw(kGarbage), 20, 0, "openai: stream failed for {url}: curl: (",
                      true},
        EndpointFault{"whole_binary_body", false, HttpReply::text(200, kGarbage, "application/octet-stream"), 20, 0,
                      "openai: reply is not JSON: ", true},
        EndpointFault{"stream_binary_body", true, HttpReply::text(200, kGarbage, "text/event-stream"), 20, 0,
                      "openai: endpoint sent no SSE data: ", true},
        EndpointFault{"stream_garbage_data_line", true, HttpReply::sse({"data: " + kGarbage}), 20, 0,
                      "sse: unparseable data line: ", true},
        EndpointFault{"stream_endless_line", true, HttpReply::text(200, std::string(200000, 'A'), "text/event-stream"),
                      20, 0, "openai: endpoint sent no SSE data: " + std::string(300, 'A'), false},
        // curl's whole-transfer limit (-m, the transport's timeout in seconds)
        // is what ends a silent endpoint.
        EndpointFault{"whole_silent", false, HttpReply::silence(), 1, 0,
                      "openai: transfer failed for {url}: curl: (28) ", true},
        EndpointFault{"stream_silent", true, HttpReply::silence(), 1, 0, "openai: stream failed for {url}: curl: (28) ",
                      true},
        EndpointFault{"whole_silent_mid_body", false, stalls_after(R"({"choices":[{"message":)", false), 1, 0,
                      "openai: transfer failed for {url}: curl: (28) ", true},
        EndpointFault{"stream_silent_after_a_delta", true,
                      stalls_after(sse_chunk(R"({"content":"par"})") + "\n\n", true), 1, 0,
                      "openai: stream failed for {url}: curl: (28) ", true},
        EndpointFault{"whole_curl_killed", false, HttpReply::silence(), 20, SIGKILL,
                      "openai: transfer failed for {url}: curl was killed by signal 9", false},
        EndpointFault{"stream_curl_terminated", true, HttpReply::silence(), 20, SIGTERM,
                      "openai: stream failed for {url}: curl was killed by signal 15", false}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ session store

// What makes the session directory stop taking writes in the middle of a
// turn, what gives it back, and the message the store and then the agent
// report ("{t}" stands for the transcript's path).
struct SessionFault {
    const char *name;
    void (*spoil)(const std::string &dir, const std::string &transcript);
    void (*repair)(const std::string &dir, const std::string &transcript);
    const char *message;
};

int spoil_tool(const char *, tw_buf *out, void *user_data) {
    (*static_cast<std::function<void()> *>(user_data))();
    return tw_buf_puts(out, "spoilt");
}

// Lets the transcript grow by room bytes at most, as a disk that fills up.
void limit_growth(const std::string &transcript, off_t room) {
    struct stat st {};
    ::stat(transcript.c_str(), &st);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{static_cast<rlim_t>(st.st_size + room), RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

void lift_limit(const std::string &, const std::string &) {
    rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &none);
}

// The records a restore finds, one "role: text" line each.
std::string restored(const tw_session &session) {
    tw_conv conv{};
    size_t loaded = 0;
    tw_session_load(&session, &conv, &loaded);
    std::string text;
    for (size_t i = 0; i < conv.count; ++i)
        text += std::string(conv.messages[i].role) + ": " + conv.messages[i].content + "\n";
    tw_conv_free(&conv);
    return text;
}

// Runs in a child process of its own (the limits and the lost privileges
// stay there); returns what went wrong, "" when nothing did.
std::string session_fault_run(const SessionFault &c, const std::string &dir) {
    std::string problems;
    auto check = [&](bool ok, const std::string &what) {
        if (!ok) problems += what + "\n";
    };
    // Permissions do not bind root: the case runs as an unprivileged user.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
        return std::string("cannot drop privileges: ") + std::strerror(errno);

    tw_registry registry{};
    tw_mock mock{};
    tw_mock_init(&mock);
    std::string transcript = dir + "/sess-1.jsonl";
    std::function<void()> spoil = [&] { c.spoil(dir, transcript); };
    tw_registry_add(&registry, {"spoil", "spoils the session", nullptr, 0, spoil_tool, &spoil});
    tw_agent_opts opts{};
    opts.steps = 4;
    tw_conv conv{};
    tw_agent agent{};
    agent.registry = &registry;
    agent.opts = &opts;
    agent.conv = &conv;
    tw_mock_transport(&agent.transport, &mock);
    tw::OwnedBuf answer, err;
    auto turn = [&](const char *input, std::initializer_list<const char *> replies) {
        for (const char *r : replies) tw_mock_push(&mock, 200, r);
        tw_buf_clear(err.get());
        return tw_agent_run(&agent, input, answer.get(), err.get());
    };

    tw_session session{};
    check(tw_session_open(&session, dir.c_str(), "sess-1", err.get()) == 0, "open: " + std::string(err.view()));
    agent.session = &session;
    check(turn("one", {"answer first"}) == 0, "first turn: " + std::string(err.view()));
    check(turn("two", {"tool spoil {}", "answer never"}) == -1, "the second turn did not fail");
    const std::string expected = replace_all(c.message, "{t}", transcript);
    check(std::string(err.view()) == expected, "agent reported '" + std::string(err.view()) + "'");
    check(mock.sends == 2, "the agent asked the model again after the transcript failed");
    tw::OwnedBuf direct;
    check(tw_session_append(&session, "user", "lost", direct.get()) == -1, "a later append succeeded");
    check(std::string(direct.view()) == expected, "append reported '" + std::string(direct.view()) + "'");

    // Once writes are possible again nothing written before or after the
    // fault is lost, a record the fault cut short included.
    c.repair(dir, transcript);
    tw_mock_free(&mock);
    tw_mock_init(&mock);
    check(turn("three", {"answer third"}) == 0, "third turn: " + std::string(err.view()));
    std::string found = restored(session);
    check(found == "user: one\nassistant: first\nuser: two\nuser: three\nassistant: third\n",
          "restored '" + found + "' from '" + twtest::read_file(transcript) + "'");
    tw_conv_free(&conv);
    tw_mock_free(&mock);
    tw_registry_free(&registry);
    return problems;
}

void exit_with(const std::string &problems) {
    std::fputs(problems.c_str(), stderr);
    std::fflush(stderr);
    ::_exit(problems.empty() ? 0 : 1);
}

TEST(SessionFault, AppendAndAgentReportTheStoppedWrites) {
    const SessionFault cases[] = {
        {"directory and transcript made read-only",
         [](const std::string &dir, const std::string &transcript) {
             ::chmod(transcript.c_str(), 0400);
             ::chmod(dir.c_str(), 0500);
         },
         [](const std::string &dir, const std::string &transcript) {
             ::chmod(dir.c_str(), 0700);
             ::chmod(transcript.c_str(), 0600);
         },
         "session: cannot open {t}: Permission denied"},
        {"no room left for the transcript", [](const std::string &, const std::string &t) { limit_growth(t, 0); },
         lift_limit, "session: write failed: File too large"},
        {"room for half a record", [](const std::string &, const std::string &t) { limit_growth(t, 12); },
         lift_limit, "session: write failed: File too large"},
    };
    // The unprivileged user must be able to reach the directory.
    std::optional<twtest::EnvGuard> reachable;
    if (::geteuid() == 0) reachable.emplace("TMPDIR", "/tmp");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        twtest::TempDir dir;
        std::string sessions = dir.file("sessions");
        ASSERT_EQ(::mkdir(sessions.c_str(), 0700), 0);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
            ASSERT_EQ(::chown(sessions.c_str(), 65534, 65534), 0);
        }
        EXPECT_EXIT(exit_with(session_fault_run(c, sessions)), ::testing::ExitedWithCode(0), "");
    }
}

// ------------------------------------------------------------ MCP TCP server

int big_tool(const char *, tw_buf *out, void *) {
    static const std::string big(1 << 20, 'x');
    return tw_buf_add(out, big.data(), big.size());
}

using twtest::connect_to;

// Reads until n bytes or a line feed arrived (whichever the caller wants),
// the connection ended or nothing came for ten seconds.
std::string read_some(int fd, std::size_t n, bool to_line_feed) {
    std::string got;
    char buf[65536];
    while (got.size() < n && !(to_line_feed && got.find('\n') != std::string::npos)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) break;
        ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0) break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

TEST(McpServerFault, ClientVanishingMidReplyEndsOnlyItsConnection) {
    tw_registry registry{};
    ASSERT_EQ(tw_registry_add(&registry, {"big", "a megabyte of text", nullptr, 0, big_tool, nullptr}), 0);
    const std::size_t descriptors = open_descriptors();
    tw::OwnedBuf err;
    tw::Fd listener = tw::mcpserver::open_listener("127.0.0.1", 0, err.get());
    ASSERT_TRUE(listener) << std::string(err.view());
    std::atomic<bool> stop{false};
    std::thread server([&] { tw::mcpserver::accept_loop(listener.get(), &registry, false, stop); });
    const int port = twtest::port_of(listener.get());
    const std::size_t serving = open_descriptors();

    std::string calls;
    for (int i = 0; i < 8; ++i)
        calls += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/call","params":{"name":"big"}})" "\n";
    struct {
        const char *name;
        std::size_t read_first; // bytes of the replies read before leaving
        bool reset;             // leave with a reset instead of a close
    } cases[] = {
        {"close without reading", 0, false},
        {"close in the middle of the first reply", 100000, false},
        {"reset in the middle of the third reply", 2500000, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            tw::Fd client = connect_to(port);
            ASSERT_TRUE(client);
            ASSERT_TRUE(tw::write_all(client.get(), calls.data(), calls.size()));
            EXPECT_EQ(read_some(client.get(), c.read_first, false).size(), c.read_first);
            if (c.reset) {
                linger l{1, 0};
                ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
            }
        }
        // The next client is served in full.
        {
            tw::Fd next = connect_to(port);
            ASSERT_TRUE(next);
            const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})" "\n";
            ASSERT_TRUE(tw::write_all(next.get(), init.data(), init.size()));
            std::string reply = read_some(next.get(), 1 << 16, true);
            EXPECT_EQ(reply.rfind(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":)", 0), 0u) << reply;
        }
        // Once the server has closed both connections, it holds no more
        // descriptors than while it waited for the first.
        EXPECT_TRUE(eventually([&] { return open_descriptors() == serving; }))
            << open_descriptors() << " descriptors, " << serving << " expected";
    }
    stop = true;
    ::shutdown(listener.get(), SHUT_RDWR);
    server.join();
    listener.reset();
    EXPECT_EQ(open_descriptors(), descriptors);
    tw_registry_free(&registry);
}

// ------------------------------------------------------------ delegates

// Stands in for the own executable ($3 is the task): it answers in part,
// writes its pid to $PIDFILE, then waits to be killed, alone or beside a
// helper of its own that shares its output (as the real one's curl does).
constexpr const char *kStandIn = R"SH(#!/bin/sh
echo partial
case "$3" in
  *alone*) echo $$ > "$PIDFILE"; exec sleep 30 ;;
  *helper*) sleep 30 & echo $$ > "$PIDFILE"; wait ;;
esac
)SH";

TEST(DelegateFault, KilledDelegateFailsAndLeavesNoProcess) {
    Reaper reaper;
    twtest::TempDir dir;
    twtest::write_file(dir.file("tarnwick"), kStandIn, 0755);
    twtest::EnvGuard pidfile("PIDFILE", dir.file("pid"));
    tw_config cfg;
    tw_config_init(&cfg);
    tw_delegate &d = cfg.delegates[cfg.n_delegates++];
    tw::copy_field(d.id, "coder");
    tw::copy_field(d.tags, "code");
    tw::copy_field(d.endpoint, "http://127.0.0.1:9/v1/chat/completions");
    d.max_parallel = 1;
    tw::delegation::Context ctx;
    ctx.cfg = &cfg;
    tw::copy_field(ctx.self, dir.file("tarnwick"));

    const std::string header = "[delegate coder, score 3, prio 0: task mentions 'code']\n";
    struct {
        const char *name;
        bool parallel;
        const char *task;
        int limit_ms; // the silence limit of a single delegation, the wall clock of a parallel one
        std::string expected; // the whole output; for parallel delegation, a part of it
    } cases[] = {
        {"single, killed", false, "code alone", 20000, header + "error: delegate: 'coder' killed by signal 9\n"},
        // Its helper keeps the output open: the silence limit ends the run.
        {"single, killed beside a helper", false, "code helper", 1000,
         header + "error: delegate: 'coder' timed out\n"},
        {"parallel, killed", true, "code alone", 20000, " | exit -1 | 8 B | task mentions 'code'\n> code alone\n\npartial\n"},
        // Its end goes unseen while the helper keeps its output open and
        // silent: the wall clock ends the run.
        {"parallel, killed beside a helper", true, "code helper", 1000,
         "[parallel: timeout, killing the rest]\n[parallel: 1 task(s), "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(dir.file("pid").c_str());
        std::thread killer(kill_when_written, dir.file("pid"), SIGKILL);
        tw::OwnedBuf out;
        std::string arguments = std::string(R"({"task":")") + c.task + "\"}";
        if (c.parallel) {
            std::string tasks = "{\"tasks\":[" + arguments + "]}";
            EXPECT_EQ(tw::delegation::delegate_many(ctx, tasks.c_str(), out.get(), {c.limit_ms, 100, 65536}), 0);
        } else {
            EXPECT_EQ(tw::delegation::delegate_one(ctx, arguments.c_str(), out.get(), {c.limit_ms, 65536}), 0);
        }
        killer.join();
        std::string got(out.view());
        if (c.parallel) EXPECT_NE(got.find(c.expected), std::string::npos) << got;
        else EXPECT_EQ(got, c.expected);
        EXPECT_EQ(Reaper::still_running(), "");
        EXPECT_EQ(tw::delegation::slots_in_use(0), 0);
    }
}

// ------------------------------------------------------------ command scripts

TEST(CmdScriptFault, BackgroundJobHoldingTheOutputIsEndedWithTheScript) {
    Reaper reaper;
    twtest::TempDir dir;
    const std::string truncated = "\n[command output truncated]\n";
    struct {
        const char *name;
        const char *body;
        int rc;
        std::string out_tail; // how the output ends
        const char *err;
    } cases[] = {
        {"script ends, its job keeps the output", "echo started; sleep 60 & exit 0", -1, "started\n",
         "/bg: timed out after 1 s"},
        {"the job has a job of its own", "echo started; sh -c 'sleep 60 & exec sleep 60' & exit 0", -1, "started\n",
         "/bg: timed out after 1 s"},
        {"script and job both silent", "echo started; sleep 60 & exec sleep 60", -1, "started\n",
         "/bg: timed out after 1 s"},
        {"script floods past the cap beside its job", "sleep 60 & head -c 300000 /dev/zero | tr '\\0' x; sleep 60", 0,
         "xxxx" + truncated, ""},
    };
    tw::ScriptLimits limits;
    limits.silence_ms = 1000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        twtest::write_file(dir.file("bg"), std::string("#!/bin/sh\n") + c.body + "\n", 0755);
        tw::OwnedBuf out, err;
        EXPECT_EQ(tw::run_script(dir.path().c_str(), "bg", "", out.get(), err.get(), limits), c.rc);
        std::string got(out.view());
        EXPECT_EQ(got.substr(got.size() - std::min(got.size(), c.out_tail.size())), c.out_tail);
        EXPECT_EQ(std::string(err.view()), c.err);
        EXPECT_EQ(Reaper::still_running(), "");
    }
}

} // namespace
