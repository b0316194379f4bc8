// The MCP client against real servers: the official reference servers
// (installed from npm into the build tree) and a small script that
// misbehaves on purpose. Configuration files, the handshake and listing,
// calls and their results, time limits, crashes, and a whole agent turn
// whose tool is an MCP server's.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "mcpclient/client.hpp"
#include "mcpclient/config.hpp"
#include "mcpclient/render.hpp"
#include "mcpclient/server.hpp"
#include "mcpclient/tool_name.hpp"
#include "fixtures/ports.hpp"
#include "npm_packages.hpp"
#include "platform/owner.hpp"

namespace {

using tw::mcpc::Limits;
using tw::mcpc::Server;
using tw::mcpc::ServerSetup;
using tw::mcpc::State;

::testing::Environment *const packages = ::testing::AddGlobalTestEnvironment(new fronttest::NpmPackages);

// These strings are built during static initialization, before gtest runs any environment's SetUp,
// so npm_file has to work from the path alone, without relying on the packages being installed
// yet.
const std::string kEverything = fronttest::npm_file("@modelcontextprotocol/server-everything/dist/index.js");
const std::string kFilesystem = fronttest::npm_file("@modelcontextprotocol/server-filesystem/dist/index.js");
const std::string kFault = std::string(TW_TEST_SOURCE_DIR) + "/data/mcp_fault_server.mjs";

// Fills in what a stdio server needs and leaves the HTTP fields at their defaults. The first
// argument is the script node runs; the others go to that script, such as "stdio" or a fault mode.
ServerSetup node_server(const std::string &name, std::vector<std::string> args) {
    ServerSetup setup;
    setup.name = name;
    setup.command = "node";
    setup.args = std::move(args);
    return setup;
}

// An mcp.json entry for a node server: "NAME":{"command":"node","args":[...]}.
std::string node_entry(const std::string &name, const std::vector<std::string> &args) {
    std::string text = "\"" + name + "\":{\"command\":\"node\",\"args\":[";
    // The first element opens with a quote and later ones with a comma and a quote, so {a, b}
    // becomes ["a","b"]. Nothing is escaped: a name or argument must not contain a quote or a
    // backslash.
    for (std::size_t i = 0; i < args.size(); ++i) text += (i ? ",\"" : "\"") + args[i] + "\"";
    return text + "]}";
}

// Takes the entries as finished text. With more than one server the caller puts the comma between
// them, as AgentTurnCallsAnMcpTool does.
std::string servers_file(const std::string &entries) { return "{\"mcpServers\":{" + entries + "}}"; }

std::string everything_file() { return servers_file(node_entry("everything", {kEverything, "stdio"})); }

// Reads child's output until it holds text (for at most 20 s); what was read.
std::string read_until(tw::Child &child, const std::string &text) {
    std::string said;
    tw::DrainLimits limits;
    limits.wall_ms = 20000;
    // Returning false from the callback ends the drain. The search covers everything read so far,
    // not just the new piece, because the text may arrive split over two reads.
    tw::drain(child, limits, [&](std::string_view piece) {
        said.append(piece);
        return said.find(text) == std::string::npos;
    });
    // A timeout or an early end of output also leads here, so callers have to search the result
    // for their text before relying on it.
    return said;
}

// Short limits: a case that waits out one of them never takes long.
Limits quick() {
    // The start and call limits stay generous because real node processes have to come up. A test
    // that means to run into a limit lowers that one itself, as with call_ms = 300 or grace_ms =
    // 200.
    Limits l;
    l.start_ms = 20000;
    l.call_ms = 20000;
    l.grace_ms = 1000;
    return l;
}

// The processes this test process started and has not reaped.
std::vector<std::string> children() {
    // Linux lists a child under the thread that started it, so the lists of all threads are
    // joined. Reading just the main thread's list would miss servers started from a worker thread.
    // A child that has ended but was not reaped still appears here.
    std::vector<std::string> pids;
    DIR *tasks = ::opendir("/proc/self/task");
    if (!tasks) return pids;
    while (dirent *e = ::readdir(tasks)) {
        // Skips "." and ".."; the remaining entries are thread ids.
        if (e->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/children");
        for (std::string pid; in >> pid;) pids.push_back(pid);
    }
    ::closedir(tasks);
    return pids;
}

// Passes an empty cancel check, so the call runs until it is answered, fails or reaches its limit.
// Failures arrive in the same string as results, which is why the tests compare against texts
// beginning with "error".
std::string call(Server &s, const std::string &tool, const std::string &args) {
    std::string out;
    s.call(tool, args, {}, out);
    return out;
}

// ---------------------------------------------------------------- configuration

struct ConfigCase {
    const char *name;
    const char *text;
    // Compared in full, not by substring. The "F" in the messages is the file name the test passes
    // to read_servers.
    const char *error; // the message, or nullptr when the file is good
};

// VariablesAreReplacedWhereSecretsLive uses the first two entries by index, so the stdio and http
// cases must stay at positions 0 and 1.
const ConfigCase kConfigCases[] = {
    {"stdio", R"({"mcpServers":{"a":{"command":"x","args":["-v","${TW_MCP_T}"],"env":{"K":"${TW_MCP_T}"}}}})", nullptr},
    {"http", R"({"mcpServers":{"h":{"type":"http","url":"http://127.0.0.1:1/mcp","headers":{"Authorization":"Bearer ${TW_MCP_T}"}}}})", nullptr},
    {"url alone", R"({"mcpServers":{"h":{"url":"http://127.0.0.1:1/mcp"}}})", nullptr},
    {"no servers", R"({})", nullptr},
    {"not json", R"({"mcpServers": )", "mcp: F: not a JSON object"},
    {"top field", R"({"servers":{}})", "mcp: F: unknown field \"servers\""},
    {"server field", R"({"mcpServers":{"a":{"command":"x","comand":"y"}}})", "mcp: F: server a: unknown field \"comand\""},
    {"nothing to run", R"({"mcpServers":{"a":{"args":[]}}})", "mcp: F: server a: neither command nor url"},
    {"http without url", R"({"mcpServers":{"a":{"type":"http","command":"x"}}})", "mcp: F: server a: type http without a url"},
    {"unknown type", R"({"mcpServers":{"a":{"type":"sse","url":"u"}}})", "mcp: F: server a: unknown type \"sse\" (known: stdio, http)"},
    {"args kind", R"({"mcpServers":{"a":{"command":"x","args":"-v"}}})", "mcp: F: server a: field \"args\" is not an array of strings"},
    {"env kind", R"({"mcpServers":{"a":{"command":"x","env":{"K":1}}}})", "mcp: F: server a: field \"env\" is not a string"},
    {"unset variable", R"({"mcpServers":{"a":{"command":"x","args":["${TW_MCP_UNSET}"]}}})",
     "mcp: F: server a: field \"args\": ${TW_MCP_UNSET} is not set"},
};

TEST(McpConfig, FilesAreCheckedFieldByField) {
    twtest::EnvGuard set("TW_MCP_T", "tok");
    // Removes the variable for the length of the test, so that the "unset variable" case fails the
    // same way whatever the surrounding environment holds.
    twtest::EnvGuard unset("TW_MCP_UNSET", std::nullopt);
    for (const auto &c : kConfigCases) {
        SCOPED_TRACE(c.name);
        // A fresh list for each case. The emptiness check below then shows that a rejected file
        // adds no servers.
        std::vector<ServerSetup> out;
        tw::OwnedBuf err;
        int rc = tw::mcpc::read_servers("F", c.text, out, err.get());
        if (c.error) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(std::string(err.c_str()), c.error);
            EXPECT_TRUE(out.empty());
        } else {
            EXPECT_EQ(rc, 0) << err.c_str();
        }
    }
}

TEST(McpConfig, VariablesAreReplacedWhereSecretsLive) {
    twtest::EnvGuard set("TW_MCP_T", "tok");
    twtest::EnvGuard empty("TW_MCP_EMPTY", "");
    std::vector<ServerSetup> out;
    tw::OwnedBuf err;
    ASSERT_EQ(tw::mcpc::read_servers("F", kConfigCases[0].text, out, err.get()), 0);
    // Reads into the same list, which read_servers extends: server a from "F" stays at index 0 and
    // h from "G" follows at index 1.
    ASSERT_EQ(tw::mcpc::read_servers("G", kConfigCases[1].text, out, err.get()), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].args, (std::vector<std::string>{"-v", "tok"}));
    // The JSON objects for env and headers are flattened to strings: K with tok becomes "K=tok",
    // and a header becomes "Authorization: Bearer tok".
    EXPECT_EQ(out[0].env, (std::vector<std::string>{"K=tok"}));
    EXPECT_TRUE(out[1].http);
    EXPECT_EQ(out[1].headers, (std::vector<std::string>{"Authorization: Bearer tok"}));

    std::string text, missing;
    // Covers the rules in one string. A variable that is set but empty takes its default, giving
    // "dflt"; one with a value ignores the default, giving "tok". A name without braces, empty
    // braces and a name with a space are not references and stay as written.
    ASSERT_TRUE(tw::mcpc::expand_variables("${TW_MCP_EMPTY:-dflt}/${TW_MCP_T:-x}/$HOME/${}/${a b}", text, missing));
    EXPECT_EQ(text, "dflt/tok/$HOME/${}/${a b}");

    // A later file's server of the same name replaces the earlier one.
    ASSERT_EQ(tw::mcpc::read_servers("H", R"({"mcpServers":{"a":{"command":"y"}}})", out, err.get()), 0);
    // The count stays at 2, yet the new a is found at index 1. The old entry was at index 0, so a
    // replacement goes to the end of the list and h moves to the front.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].command, "y");
    EXPECT_EQ(out[1].file, "H");
}

TEST(McpConfig, MissingFileIsAnErrorUnlessOptional) {
    twtest::TempDir dir;
    std::vector<ServerSetup> out;
    tw::OwnedBuf err;
    // The boolean marks the file as optional. With true a missing file counts as success, and with
    // false the same path gives -1 and the system's error text.
    EXPECT_EQ(tw::mcpc::load_servers(dir.file("none.json"), true, out, err.get()), 0);
    EXPECT_EQ(tw::mcpc::load_servers(dir.file("none.json"), false, out, err.get()), -1);
    EXPECT_EQ(std::string(err.c_str()), "mcp: " + dir.file("none.json") + ": No such file or directory");
}

// ---------------------------------------------------------------- names and results

TEST(McpTools, NamesAreCutAndKeptApart) {
    std::vector<std::string> taken;
    auto is_taken = [&](const std::string &n) { return std::find(taken.begin(), taken.end(), n) != taken.end(); };
    // The space and the dot become underscores while the hyphen stays. Two underscores separate
    // the server's name from the tool's.
    EXPECT_EQ(tw::mcpc::tool_name("every thing", "get-env.v2", is_taken), "every_thing__get-env_v2");
    std::string longer(70, 't');
    taken.push_back(tw::mcpc::tool_name("s", longer, is_taken));
    // A name is cut at 64 characters: 3 for "s__" leave room for 61 of the 70 letters.
    EXPECT_EQ(taken[0], "s__" + std::string(61, 't'));
    std::string second = tw::mcpc::tool_name("s", longer + "x", is_taken);
    EXPECT_EQ(second.size(), 64u);
    // The extra "x" lies beyond the cut, so this name would equal the first one. The suffix "_2"
    // takes its space from the tool's name, 3 + 59 + 2 = 64, and the limit still holds.
    EXPECT_EQ(second, "s__" + std::string(59, 't') + "_2");
}

struct RenderCase {
    const char *name;
    const char *result;
    const char *shown;
};

// Sizes are those of the decoded data: four base64 characters give 3 bytes, and one "=" of padding
// makes it 2. Structured content is shown when the content list is empty and is left out when
// there is text.
const RenderCase kRenderCases[] = {
    {"texts joined", R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})", "a\nb"},
    {"is error", R"({"isError":true,"content":[{"type":"text","text":"bad input"}]})", "error: bad input"},
    {"image", R"({"content":[{"type":"image","mimeType":"image/png","data":"AAAA"}]})", "[image image/png, 3 bytes]"},
    {"audio", R"({"content":[{"type":"audio","mimeType":"audio/wav","data":"AAA="}]})", "[audio audio/wav, 2 bytes]"},
    {"link", R"({"content":[{"type":"resource_link","uri":"file:///a","name":"a"}]})", "[resource file:///a a]"},
    {"embedded", R"({"content":[{"type":"resource","resource":{"uri":"x://1","text":"body"}}]})", "[resource x://1]\nbody"},
    {"structured", R"({"content":[],"structuredContent":{"n":1}})", "{\"n\":1}"},
    {"text wins", R"({"content":[{"type":"text","text":"t"}],"structuredContent":{"n":1}})", "t"},
};

TEST(McpTools, ResultsBecomeText) {
    for (const auto &c : kRenderCases) {
        SCOPED_TRACE(c.name);
        tw::JsonTree tree(mcp_parse(c.result));
        std::string out;
        tw::mcpc::render_result(tree.get(), out);
        EXPECT_EQ(out, c.shown);
    }
}

// ---------------------------------------------------------------- real servers

TEST(McpStdio, EverythingListsAndCalls) {
    twtest::TempDir logs;
    {
        // The inner block ends the server's lifetime before the check for children below. The
        // destructor therefore has to stop and reap the process, as no stop() is called here.
        Server s(node_server("everything", {kEverything, "stdio"}), logs.path(), quick());
        s.start();
        ASSERT_EQ(s.state(), State::Ready) << s.reason();
        // Kept in one local list so that the iterators used in the search and in the comparison
        // with end() belong to the same container.
        auto tools = s.tools();
        auto echo = std::find_if(tools.begin(), tools.end(), [](auto &t) { return t.name == "echo"; });
        ASSERT_NE(echo, tools.end());
        EXPECT_TRUE(echo->read_only);
        EXPECT_NE(echo->schema.find("\"message\""), std::string::npos);

        EXPECT_EQ(call(s, "echo", R"({"message":"hello there"})"), "Echo: hello there");
        // The server refuses what its schema does not allow, and a tool it
        // does not have: both are observations beginning with "error".
        EXPECT_EQ(call(s, "echo", R"({"message":7})").rfind("error", 0), 0u);
        // rfind with start position 0 can match only at the very beginning, so a result of 0 means
        // that the text starts with "error".
        EXPECT_EQ(call(s, "no-such-tool", "{}").rfind("error", 0), 0u);
        std::string image = call(s, "get-tiny-image", "{}");
        // The leading newline shows that the image line follows other text in the same result,
        // joined as in the "texts joined" case.
        EXPECT_NE(image.find("\n[image image/png, "), std::string::npos) << image;
    }
    EXPECT_EQ(children(), std::vector<std::string>{});
}

TEST(McpStdio, FilesystemReadsAndRespectsItsRoots) {
    twtest::TempDir root;
    twtest::write_file(root.file("note.txt"), "from the filesystem server\n");
    Server s(node_server("fs", {kFilesystem, root.path()}), "", quick());
    s.start();
    ASSERT_EQ(s.state(), State::Ready) << s.reason();
    // Both flags start out false and change only when the named tool is found, so a missing tool
    // fails the test just as a wrong annotation does.
    bool read_only = false, writes = false;
    for (const auto &t : s.tools()) {
        if (t.name == "read_text_file") read_only = t.read_only;
        if (t.name == "write_file") writes = !t.read_only;
    }
    EXPECT_TRUE(read_only);
    EXPECT_TRUE(writes);
    EXPECT_EQ(call(s, "read_text_file", "{\"path\":\"" + root.file("note.txt") + "\"}"), "from the filesystem server\n");
    // The path lies outside the one directory the server was given. Its refusal comes back as text
    // for the model, and the connection goes on.
    EXPECT_EQ(call(s, "read_text_file", R"({"path":"/etc/passwd"})").rfind("error", 0), 0u);
}

TEST(McpStdio, ToolsAreListedPageByPage) {
    Server s(node_server("fault", {kFault, "pages"}), "", quick());
    s.start();
    ASSERT_EQ(s.state(), State::Ready) << s.reason();
    std::vector<std::string> names;
    for (const auto &t : s.tools()) names.push_back(t.name);
    // The order matters as well as the names: the pages have to be joined in the order in which
    // the server gave them.
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_TRUE(s.tools()[2].destructive);
    EXPECT_FALSE(s.tools()[0].read_only);
}

TEST(McpStdio, ToolsListedAnewWhenTheServerSaysTheyChanged) {
    tw::Owner<tw_mcpc *, tw_mcpc_free> mcpc(tw_mcpc_new());
    twtest::TempDir dir;
    twtest::write_file(dir.file("mcp.json"), servers_file(node_entry("grow", {kFault, "grow"})));
    ASSERT_EQ(tw_mcpc_load(mcpc.get(), dir.file("mcp.json").c_str(), 0, nullptr), 0);
    ASSERT_EQ(tw_mcpc_start(mcpc.get()), 1);
    ASSERT_EQ(tw_mcpc_wait(mcpc.get(), 20000), 0u);
    // Declared after the client, so it is destroyed before it. The registered tools call into the
    // client and must not outlive it.
    tw::Owner<tw_registry, tw_registry_free> registry;
    ASSERT_EQ(tw_mcpc_register(mcpc.get(), registry.get()), 3);
    EXPECT_EQ(tw_registry_find(registry.get(), "grow__fourth"), nullptr);
    const tw_tool *first = tw_registry_find(registry.get(), "grow__first");
    tw::OwnedBuf out;
    // Goes through the registered handler, as an agent would. This call is what makes the server
    // announce its new tool.
    ASSERT_EQ(first->handler("{}", out.get(), first->user_data), 0);
    EXPECT_STREQ(out.c_str(), "ran first");
    // Registering again adds just what is new: the three known tools are passed over and the
    // fourth makes the count 1.
    EXPECT_EQ(tw_mcpc_register(mcpc.get(), registry.get()), 1);
    const tw_tool *fourth = tw_registry_find(registry.get(), "grow__fourth");
    ASSERT_NE(fourth, nullptr);
    EXPECT_EQ(fourth->flags, 0);
}

TEST(McpStdio, SilentServerRunsIntoTheTimeLimitAndIsToldSo) {
    twtest::TempDir dir;
    Limits l = quick();
    // Short enough to wait out, and it appears in the expected message. The start keeps its long
    // limit, since node has to come up first.
    l.call_ms = 300;
    {
        Server s(node_server("mute", {kFault, "silent", dir.file("seen.jsonl")}), "", l);
        s.start();
        ASSERT_EQ(s.state(), State::Ready) << s.reason();
        EXPECT_EQ(call(s, "first", "{}"), "error: MCP server mute: did not answer tools/call within 300 ms");
        // Ends the server before its record is read below, so that the cancellation sent after the
        // timeout has been taken in and written down.
        s.stop();
    }
    // The cancellation has to name the call that timed out. Request ids count up from the
    // handshake (1) through the tool listing (2) to the tools/call (3).
    EXPECT_NE(twtest::read_file(dir.file("seen.jsonl")).find(R"("method":"notifications/cancelled","params":{"requestId":3)"),
              std::string::npos);
    EXPECT_EQ(children(), std::vector<std::string>{});
}

// The pid a fault server wrote first into its record file.
std::string recorded_pid(const std::string &record) {
    std::string text = twtest::read_file(record);
    // The record starts with a line such as "pid 123". Its newline is at position 7, so 7 - 4 = 3
    // characters are taken from position 4, giving "123". A record that starts otherwise gives an
    // empty string, which the caller has to check.
    return text.rfind("pid ", 0) == 0 ? text.substr(4, text.find('\n') - 4) : "";
}

// Waits (boundedly) for a process that is not this one's child to end.
bool ends(const std::string &pid) {
    // At most 1000 rounds of 10 ms, about 10 s. waitpid works only for a process's own children,
    // so the end is seen by the entry in /proc going away.
    for (int i = 0; i < 1000; ++i) {
        if (::access(("/proc/" + pid).c_str(), F_OK) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(McpStdio, ServerThatIgnoresItsEndIsKilled) {
    Limits l = quick();
    // How long the server may take to go by itself before it is killed. This test waits the whole
    // time out, so it is kept short.
    l.grace_ms = 200;
    {
        Server s(node_server("stubborn", {kFault, "stubborn"}), "", l);
        s.start();
        ASSERT_EQ(s.state(), State::Ready) << s.reason();
    }
    EXPECT_EQ(children(), std::vector<std::string>{});
}

TEST(McpExecutable, KilledTarnwickLeavesNoServer) {
    twtest::TempDir dir;
    twtest::write_file(dir.file("servers.json"), servers_file(node_entry("mute", {kFault, "silent", dir.file("seen")})));
    tw::SpawnOptions o;
    // With --mcp-stdio the program is itself a server on its standard streams, and --mcp-proxy
    // makes it offer the tools of its configured servers. That puts the fault server one level
    // down, as a grandchild of this test.
    o.argv = {fronttest::tarnwick(), "--no-config", "--mcp-stdio", "--mcp-proxy", "--mcp-config", dir.file("servers.json")};
    // Points HOME at the temporary directory, so the files of the user running the tests play no
    // part.
    o.extra_env = {"HOME=" + dir.path()};
    o.unset_env = fronttest::foreign_variables();
    o.stdin_mode = tw::ChildStdin::Stream;
    o.stderr_mode = tw::ChildStderr::Null;
    tw::Child tarnwick;
    std::string error;
    ASSERT_TRUE(tarnwick.start(o, error)) << error;
    // Its tools are listed once the server is up: then the server runs.
    tarnwick.send_input("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n");
    std::string said = read_until(tarnwick, "\n");
    // Besides proving that the server is up, this makes sure its pid is on record before the next
    // line reads it.
    ASSERT_NE(said.find("mute__first"), std::string::npos) << said;
    std::string pid = recorded_pid(dir.file("seen"));
    ASSERT_FALSE(pid.empty());
    tarnwick.kill();
    // Reaps tarnwick itself. The fault server is not this process's child, so its end has to be
    // watched through ends().
    tarnwick.wait();
    // Its end closed the server's input, which is how a stdio server learns to go.
    EXPECT_TRUE(ends(pid));
}

TEST(McpStdio, CancelStopsTheWait) {
    Server s(node_server("mute", {kFault, "silent"}), "", quick());
    s.start();
    ASSERT_EQ(s.state(), State::Ready) << s.reason();
    std::string out;
    // The cancel check says yes from the first time it is asked. Without it the call would wait
    // the full 20 s of call_ms, since this server does not answer.
    s.call("first", "{}", [] { return true; }, out);
    EXPECT_EQ(out, "error: MCP server mute: cancelled");
}

TEST(McpStdio, CrashedServerIsRestartedOnceThenReportedGone) {
    twtest::TempDir logs;
    {
        Server s(node_server("boom", {kFault, "crash"}), logs.path(), quick());
        s.start();
        ASSERT_EQ(s.state(), State::Ready) << s.reason();
        EXPECT_EQ(call(s, "first", "{}"), "error: MCP server boom ended during the call: exited with status 3");
        // The restart lists the tools again, and the call crashes it again.
        EXPECT_EQ(call(s, "first", "{}"), "error: MCP server boom ended during the call: exited with status 3");
        // The one restart was used up by the second call, so the third reports the server as gone
        // without starting it again.
        EXPECT_EQ(call(s, "first", "{}"), "error: MCP server boom is not running");
    }
    // The log is named after the server and holds its error output. Two lines mean two runs: the
    // restart appended to the log instead of emptying it, and the third call started nothing.
    EXPECT_EQ(twtest::read_file(logs.file("mcp-boom.log")), "fault server: crashing on purpose\nfault server: crashing on purpose\n");
    EXPECT_EQ(children(), std::vector<std::string>{});
}

TEST(McpStdio, MissingProgramFailsTheStart) {
    ServerSetup setup = node_server("gone", {});
    setup.command = "/nonexistent/tarnwick-mcp-server";
    Server missing(setup, "", quick());
    missing.start();
    EXPECT_EQ(missing.state(), State::Failed);
    // Only the presence of a reason is checked, not its wording.
    EXPECT_FALSE(missing.reason().empty());
}

// The reference server in its streamable HTTP mode on a free loopback
// port, ready once it says it listens.
class EverythingOverHttp {
  public:
    EverythingOverHttp() {
        int port = twtest::free_port();
        url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
        tw::SpawnOptions o;
        o.argv = {"node", kEverything, "streamableHttp"};
        // The port reaches the server through its environment, and the same number is in url, so
        // both sides agree on it.
        o.extra_env = {"PORT=" + std::to_string(port)};
        // Joins both output streams, so read_until sees the "listening" line on whichever of them
        // the server prints it.
        o.stderr_mode = tw::ChildStderr::Merge;
        std::string error;
        // A constructor has no result to return, so a failed start leaves ready false and the test
        // has to check it before using url.
        if (!child_.start(o, error)) return;
        ready = read_until(child_, "listening on port").find("listening on port") != std::string::npos;
    }
    std::string url;
    bool ready = false;

  private:
    // Held as a member so that the server process is tied to the lifetime of this object.
    tw::Child child_;
};

TEST(McpHttp, EverythingListsAndCallsOverStreamableHttp) {
    // Declared before the client, so it is destroyed after it and the server is still there when
    // the client ends its session.
    EverythingOverHttp http;
    ASSERT_TRUE(http.ready);
    ServerSetup setup;
    setup.name = "web";
    // This setup does not come from read_servers, so the transport has to be chosen by hand here.
    setup.http = true;
    setup.url = http.url;
    setup.headers = {"X-Test: yes"};
    Server s(setup, "", quick());
    s.start();
    ASSERT_EQ(s.state(), State::Ready) << s.reason();
    auto tools = s.tools();
    EXPECT_TRUE(std::any_of(tools.begin(), tools.end(), [](auto &t) { return t.name == "echo" && t.read_only; }));
    EXPECT_EQ(call(s, "echo", R"({"message":"over http"})"), "Echo: over http");
    EXPECT_EQ(call(s, "echo", R"({"message":5})").rfind("error", 0), 0u);
    s.stop();
}

TEST(McpHttp, UnreachableServerFailsTheStart) {
    ServerSetup setup;
    setup.name = "nowhere";
    setup.http = true;
    setup.url = "http://127.0.0.1:" + std::to_string(twtest::free_port()) + "/mcp";
    Server s(setup, "", quick());
    s.start();
    EXPECT_EQ(s.state(), State::Failed);
    // 7 is curl's exit code for a failed connection. Nothing listens on the free port, so the
    // connection is refused and curl's own message ends up in the reason.
    EXPECT_NE(s.reason().find("curl: (7)"), std::string::npos) << s.reason();
}

// ---------------------------------------------------------------- through the public handle

TEST(McpClient, AgentTurnCallsAnMcpTool) {
    twtest::TempDir dir;
    std::string config = dir.file("mcp.json");
    twtest::write_file(config, servers_file(node_entry("everything", {kEverything, "stdio"}) + "," +
                                            node_entry("fault", {kFault, "pages"})));
    {
        tw::Owner<tw_mcpc *, tw_mcpc_free> mcpc(tw_mcpc_new());
        tw::OwnedBuf err;
        ASSERT_EQ(tw_mcpc_load(mcpc.get(), config.c_str(), 0, err.get()), 0) << err.c_str();
        ASSERT_EQ(tw_mcpc_start(mcpc.get()), 2);
        EXPECT_EQ(tw_mcpc_wait(mcpc.get(), 30000), 0u);

        tw::Owner<tw_registry, tw_registry_free> registry;
        // The fault server brings exactly 3 tools, so more than 3 shows that the other server's
        // tools were registered too.
        ASSERT_GT(tw_mcpc_register(mcpc.get(), registry.get()), 3);
        EXPECT_EQ(tw_mcpc_register(mcpc.get(), registry.get()), 0); // nothing new
        const tw_tool *echo = tw_registry_find(registry.get(), "everything__echo");
        ASSERT_NE(echo, nullptr);
        // The annotations become the registry's flags: a read-only tool has none, one marked
        // neither read-only nor destructive counts as changing things, and a destructive one has a
        // flag of its own.
        EXPECT_EQ(echo->flags, 0);
        EXPECT_EQ(tw_registry_find(registry.get(), "fault__first")->flags, TW_TOOL_MUTATE);
        EXPECT_EQ(tw_registry_find(registry.get(), "fault__third")->flags, TW_TOOL_DESTRUCTIVE);

        tw::OwnedBuf listing;
        EXPECT_EQ(tw_mcpc_describe(mcpc.get(), 1, listing.get()), 2);
        std::string shown = listing.c_str();
        // The number of tools is left out here because it belongs to the installed package. The
        // fault server's count is fixed by its script and is checked below.
        EXPECT_NE(shown.find("everything: ready, "), std::string::npos) << shown;
        EXPECT_NE(shown.find("\n  everything__echo  Echoes back the input string\n"), std::string::npos) << shown;
        EXPECT_NE(shown.find("fault: ready, 3 tools\n  fault__first  the first tool\n"), std::string::npos) << shown;

        tw::Owner<tw_mock, tw_mock_free> mock;
        ASSERT_EQ(tw_mock_init(mock.get()), 0);
        // The mock hands out its replies in the order they were pushed: first a tool call with its
        // arguments, then the final answer. The run takes two of the four steps allowed.
        ASSERT_EQ(tw_mock_push(mock.get(), 200, "tool everything__echo {\"message\":\"over mcp\"}"), 0);
        ASSERT_EQ(tw_mock_push(mock.get(), 200, "answer done"), 0);
        tw_agent_opts opts{};
        opts.steps = 4;
        tw::Owner<tw_conv, tw_conv_free> conv;
        tw_agent agent{};
        // The agent holds plain pointers to the registry, the options and the conversation, which
        // must all stay alive until tw_agent_run returns.
        agent.registry = registry.get();
        tw_mock_transport(&agent.transport, mock.get());
        agent.opts = &opts;
        agent.conv = conv.get();
        tw::OwnedBuf answer;
        ASSERT_EQ(tw_agent_run(&agent, "echo it", answer.get(), err.get()), 0) << err.c_str();
        EXPECT_STREQ(answer.c_str(), "done");
        // The four messages are the user's prompt, the model's tool call, the tool's result and
        // the answer, so the result is at index 2.
        ASSERT_EQ(conv->count, 4u);
        EXPECT_STREQ(conv->messages[2].name, "everything__echo");
        EXPECT_STREQ(conv->messages[2].content, "Echo: over mcp");
        EXPECT_EQ(tw_mcpc_calls(mcpc.get()), 1u);
    }
    EXPECT_EQ(children(), std::vector<std::string>{});
}

TEST(McpClient, FreeDuringAStartLeavesNoChild) {
    twtest::TempDir dir;
    std::string config = dir.file("mcp.json");
    twtest::write_file(config, everything_file());
    // A raw pointer, because the moment of freeing is what this test is about.
    tw_mcpc *mcpc = tw_mcpc_new();
    ASSERT_EQ(tw_mcpc_load(mcpc, config.c_str(), 0, nullptr), 0);
    ASSERT_EQ(tw_mcpc_start(mcpc), 1);
    // There is no wait after the start, so the server may still be coming up or in its handshake.
    // Freeing has to end that start and reap the child as well.
    tw_mcpc_free(mcpc);
    EXPECT_EQ(children(), std::vector<std::string>{});
}

// ---------------------------------------------------------------- the executable

TEST(McpExecutable, ListsServersFromTheUsersFile) {
    twtest::TempDir dir;
    ::mkdir(dir.file(".tarnwick").c_str(), 0700);
    twtest::write_file(dir.file(".tarnwick/mcp.json"), everything_file());
    twtest::write_file(dir.file("bad.json"), R"({"mcpServers":{"x":{"comand":"y"}}})");
    // The cases that need the user's server file pass this empty configuration, because
    // --no-config would leave that file out too.
    twtest::write_file(dir.file("tw.conf"), "");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out, err;
    } cases[] = {
        {{"--config", dir.file("tw.conf"), "--list-mcp"}, 0, "\n  everything__echo  Echoes back the input string\n", ""},
        {{"--config", dir.file("tw.conf"), "--no-mcp", "--list-mcp"}, 0, "no MCP servers configured\n", ""},
        {{"--no-config", "--mcp-config", dir.file("bad.json"), "--list-mcp"}, 1, "",
         "tarnwick: mcp: " + dir.file("bad.json") + ": server x: unknown field \"comand\"\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.size());
        fronttest::Ran run = fronttest::run_tarnwick(dir, c.args);
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
    // --no-config, as every delegate runs, leaves the user's file out.
    EXPECT_EQ(fronttest::run_tarnwick(dir, {"--no-config", "--list-mcp"}).out, "no MCP servers configured\n");
}

TEST(McpExecutable, ModelCallsTheServersEcho) {
    twtest::TempDir dir;
    twtest::HttpServer endpoint;
    // The replies are served in order: the first request is answered with a tool call, the second
    // with the final text.
    endpoint.push(fronttest::tool_reply("everything__echo", "{\"message\":\"via tarnwick\"}"));
    endpoint.push(fronttest::answer_reply("done"));
    twtest::write_file(dir.file("servers.json"), everything_file());
    fronttest::Ran run = fronttest::run_tarnwick(
        dir, {"--no-config", "--endpoint", endpoint.url("/v1/chat/completions"), "--model", "m", "--mcp-config",
              dir.file("servers.json"), "-p", "echo"});
    EXPECT_EQ(run.code, 0) << run.err;
    // An exact comparison: the tool call and its result must not show up on standard output.
    EXPECT_EQ(run.out, "done\n");
    ASSERT_EQ(endpoint.request_count(), 2u);
    // The first request has to offer the tool to the model under its prefixed name; the second
    // carries the tool's result back.
    EXPECT_NE(endpoint.requests()[0].body.find("\"name\":\"everything__echo\""), std::string::npos);
    EXPECT_EQ(fronttest::last_message(endpoint.requests()[1].body, "tool"), "Echo: via tarnwick");
}

TEST(McpExecutable, ProjectFileWaitsForApproval) {
    twtest::TempDir dir;
    twtest::write_file(dir.file(".mcp.json"), everything_file());
    twtest::write_file(dir.file("tw.conf"), "");
    fronttest::Ran before = fronttest::run_tarnwick(dir, {"--config", dir.file("tw.conf"), "--list-mcp"});
    EXPECT_EQ(before.out, "no MCP servers configured\n");
    EXPECT_NE(before.err.find("the MCP servers of " + dir.file(".mcp.json") + " are not started"), std::string::npos)
        << before.err;
    // The status line names the line that approves the file as it is now.
    std::size_t at = before.err.find("adding the line \"") + 17;
    // The marker is 17 characters long, quote included, so at is the first character after the
    // opening quote. The line to approve runs from there to the next quote.
    std::string line = before.err.substr(at, before.err.find('"', at) - at);
    ::mkdir(dir.file(".tarnwick").c_str(), 0700);
    twtest::write_file(dir.file(".tarnwick/mcp-approved"), line + "\n");
    // The line is used exactly as the program printed it, so this also shows that the printed form
    // and the accepted form agree.
    EXPECT_EQ(fronttest::run_tarnwick(dir, {"--config", dir.file("tw.conf"), "--list-mcp"}).out.rfind("everything: ready, ", 0), 0u);
    // A changed file needs approval again. The status line names its
    // SHA-256 (here the standard's own example, "abc").
    twtest::write_file(dir.file(".mcp.json"), "abc");
    // Shows the form of an approval line: the hash in hex, a space, then the file's path. The text
    // "abc" is no valid configuration, yet the hash is still reported, as approval goes by the
    // file's bytes.
    EXPECT_NE(fronttest::run_tarnwick(dir, {"--config", dir.file("tw.conf"), "--list-mcp"})
                  .err.find("\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad " + dir.file(".mcp.json")),
              std::string::npos);
    // The added space changes nothing in the JSON, but it changes the hash, so the line approved
    // earlier no longer fits.
    twtest::write_file(dir.file(".mcp.json"), everything_file() + " ");
    EXPECT_EQ(fronttest::run_tarnwick(dir, {"--config", dir.file("tw.conf"), "--list-mcp"}).out, "no MCP servers configured\n");
}

TEST(McpExecutable, TarnwickServesTarnwick) {
    twtest::TempDir dir;
    twtest::write_file(dir.file("servers.json"), everything_file());
    struct Case {
        const char *name;
        std::vector<std::string> extra;
        const char *tool, *args, *observed;
        bool proxied;
    } cases[] = {
        {"own tools", {}, "echo", R"({"text":"chained"})", "chained", false},
        {"proxied", {"--mcp-proxy", "--mcp-config", dir.file("servers.json")}, "everything__echo",
         R"({"message":"twice chained"})", "Echo: twice chained", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ServerSetup setup;
        setup.name = "self";
        setup.command = fronttest::tarnwick();
        // Both cases name the servers file. The first shows that without --mcp-proxy the
        // configured servers' tools are not passed on.
        setup.args = {"--no-config", "--mcp-stdio", "--mcp-config", dir.file("servers.json")};
        setup.args.insert(setup.args.end(), c.extra.begin(), c.extra.end());
        setup.env = {"HOME=" + dir.path()};
        {
            Server s(setup, dir.path(), quick());
            s.start();
            ASSERT_EQ(s.state(), State::Ready) << s.reason();
            auto tools = s.tools();
            bool has_proxied = std::any_of(tools.begin(), tools.end(), [](auto &t) { return t.name == "everything__echo"; });
            EXPECT_EQ(has_proxied, c.proxied);
            // The two echo tools can be told apart: tarnwick's own takes "text" and returns it
            // bare, while the reference server's takes "message" and puts "Echo: " before it. The
            // answer thus shows which of them ran.
            EXPECT_EQ(call(s, c.tool, c.args), c.observed);
        }
        // Checked after the block, once the client and the tarnwick process it started should be
        // gone, and again for the second case.
        EXPECT_EQ(children(), std::vector<std::string>{});
    }
}

} // namespace
