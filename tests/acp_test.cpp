// tarnwick --acp, the agent for editors. The official Agent Client Protocol
// client (the TypeScript SDK pinned in tests/interop) drives it over a
// scripted chat endpoint: streamed answers, a write allowed and one refused,
// a cancel while a command runs, two sessions apart, an MCP server the
// editor passes, and a second process
// loading the first one's session; once with files on disk and once with the
// editor serving them. Raw JSON-RPC lines check the edges: malformed and
// unknown messages, unknown sessions, and a clean end of input, also while
// a turn runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "fixtures/http_server.hpp"
#include "frontend_support.hpp"
#include "npm_packages.hpp"
#include "platform/json.hpp"

namespace {

using fronttest::json_string;

::testing::Environment *const sdk_install = ::testing::AddGlobalTestEnvironment(new fronttest::NpmPackages);

twtest::HttpReply streamed(const std::vector<std::string> &deltas) {
    std::vector<std::string> events;
    for (const std::string &delta : deltas) events.push_back("data: {\"choices\":[{\"index\":0,\"delta\":" + delta + "}]}");
    events.push_back("data: [DONE]");
    return twtest::HttpReply::sse(events);
}

twtest::HttpReply streamed_tool(const std::string &tool, const std::string &arguments) {
    return streamed({"{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"type\":\"function\",\"function\":{\"name\":" +
                     json_string(tool) + ",\"arguments\":" + json_string(arguments) + "}}]}"});
}

twtest::HttpReply answer(const std::string &text) { return streamed({"{\"content\":" + json_string(text) + "}"}); }

// The model of the scenario, by the last user message: tools for "write" and
// "run", the count of messages it was sent for "count", else a greeting in
// two pieces after a thought. After a tool it answers with what the tool said, except for
// "loop", where it calls echo for ever.
twtest::HttpReply scripted_model(const twtest::HttpRequest &request) {
    std::vector<fronttest::SentMessage> sent = fronttest::messages_of(request.body);
    std::string user = fronttest::last_message(request.body, "user").value_or("");
    // Each time with other arguments, so that only the step limit stops it.
    if (user == "loop") return streamed_tool("echo", "{\"text\":\"again " + std::to_string(sent.size()) + "\"}");
    if (!sent.empty() && sent.back().role == "tool") return answer("tool said: " + sent.back().content.value_or(""));
    if (user == "write note") return streamed_tool("write", R"({"path":"note.txt","content":"new text\n"})");
    if (user == "write note again") return streamed_tool("write", R"({"path":"note.txt","content":"newer\n"})");
    if (user == "run slow") return streamed_tool("run", R"({"command":"sleep 30"})");
    if (user == "mcp echo") return streamed_tool("ed__echo", R"({"text":"from the editor's server"})");
    if (user == "refuse") return streamed({"{\"refusal\":\"not this one\"}"});
    if (user == "count") return answer(std::to_string(sent.size()) + " messages");
    return streamed({"{\"reasoning_content\":\"a greeting\"}", "{\"content\":\"Hello\"}", "{\"content\":\" there\"}"});
}

// Reading the client's report: a member by a path of names and indexes.
struct Report {
    tw::JsonTree root;
    const mcp_json *at(std::initializer_list<std::string> path) const {
        const mcp_json *v = root.get();
        for (const std::string &step : path)
            v = !step.empty() && std::isdigit(static_cast<unsigned char>(step[0])) ? mcp_array_at(v, std::stoul(step))
                                                                                  : mcp_arg(v, step.c_str());
        return v;
    }
    std::string text(std::initializer_list<std::string> path) const {
        const char *s = mcp_json_string(at(path));
        return s ? s : "";
    }
};

// The tool_call_update of a turn with this status; NULL when none.
const mcp_json *update_with(const mcp_json *calls, const char *status) {
    for (size_t i = 0; i < mcp_array_len(calls); ++i) {
        const mcp_json *u = mcp_array_at(calls, i);
        const char *s = mcp_arg_string(u, "status");
        if (s && std::string(s) == status && std::string(mcp_arg_string(u, "sessionUpdate")) == "tool_call_update")
            return u;
    }
    return nullptr;
}

const mcp_json *diff_of(const mcp_json *update) {
    const mcp_json *content = mcp_arg(update, "content");
    for (size_t i = 0; i < mcp_array_len(content); ++i)
        if (std::string(mcp_arg_string(mcp_array_at(content, i), "type")) == "diff") return mcp_array_at(content, i);
    return nullptr;
}

struct FilesCase {
    const char *name;
    bool editor_files;
};

class AcpWithSdk : public ::testing::TestWithParam<FilesCase> {};

TEST_P(AcpWithSdk, ConversationPermissionsCancelAndLoad) {
    const FilesCase &c = GetParam();
    twtest::TempDir dir;
    twtest::HttpServer server;
    server.set_handler(scripted_model);
    const std::string note = dir.file("note.txt");
    twtest::write_file(note, "old text\n");
    std::string args = "[" + json_string(fronttest::tarnwick()) + ",\"--acp\",\"--no-config\",\"--endpoint\"," +
                       json_string(server.url("/v1/chat/completions")) + ",\"--model\",\"m\",\"--steps\",\"3\"]";
    tw::SpawnOptions o = fronttest::hermetic(dir, {"node", fronttest::interop_dir() + "/acp_client.mjs", args, dir.path()});
    o.search_path = true;
    if (c.editor_files) o.argv.push_back("editor-files");
    o.stderr_mode = tw::ChildStderr::Merge;
    twtest::Finished done = twtest::run_to_end(o, 120000);
    ASSERT_EQ(done.code, 0) << done.output << done.error;
    auto line = done.output.rfind("{\"init\"");
    ASSERT_NE(line, std::string::npos) << done.output;
    Report r{tw::JsonTree(mcp_parse(done.output.c_str() + line))};
    ASSERT_TRUE(r.root) << done.output;
    SCOPED_TRACE(std::string(c.name) + ": " + done.output);

    EXPECT_EQ(mcp_arg_int(r.at({"init"}), "protocolVersion", 0), 1);
    EXPECT_EQ(mcp_arg_bool(r.at({"init"}), "loadSession", 0), 1);
    EXPECT_EQ(r.text({"init", "agent"}), "tarnwick");
    EXPECT_EQ(mcp_array_len(r.at({"modes"})), 4u);

    // The greeting arrives in its pieces and the turn ends normally.
    EXPECT_EQ(r.text({"hello", "stopReason"}), "end_turn");
    EXPECT_EQ(r.text({"hello", "answer"}), "Hello there");
    EXPECT_EQ(mcp_arg_int(r.at({"hello"}), "chunks", 0), 2);
    EXPECT_EQ(r.text({"hello", "thought"}), "a greeting");

    // Allowed: the call, its location, its diff, the file changed.
    EXPECT_EQ(r.text({"allowed", "stopReason"}), "end_turn");
    EXPECT_EQ(r.text({"allowed", "calls", "0", "sessionUpdate"}), "tool_call");
    EXPECT_EQ(r.text({"allowed", "calls", "0", "kind"}), "edit");
    EXPECT_EQ(r.text({"allowed", "calls", "0", "title"}), "write note.txt");
    EXPECT_EQ(r.text({"allowed", "calls", "0", "locations", "0", "path"}), note);
    const mcp_json *completed = update_with(r.at({"allowed", "calls"}), "completed");
    ASSERT_NE(completed, nullptr);
    const mcp_json *diff = diff_of(completed);
    ASSERT_NE(diff, nullptr);
    EXPECT_EQ(std::string(mcp_arg_string(diff, "path")), note);
    EXPECT_EQ(std::string(mcp_arg_string(diff, "newText")), "new text\n");
    const std::string before = c.editor_files ? "editor buffer\n" : "old text\n";
    EXPECT_EQ(std::string(mcp_arg_string(diff, "oldText")), before);
    EXPECT_NE(r.text({"allowed", "answer"}).find("tool said: wrote 9 bytes to note.txt"), std::string::npos);

    // Refused: the call fails.
    EXPECT_EQ(r.text({"rejected", "stopReason"}), "end_turn");
    EXPECT_NE(update_with(r.at({"rejected", "calls"}), "failed"), nullptr);
    EXPECT_NE(r.text({"rejected", "answer"}).find("denied by operator"), std::string::npos);

    // Each request offered the four choices; the MCP tool allowed for good
    // was asked about once.
    ASSERT_EQ(mcp_array_len(r.at({"permissions"})), 4u);
    EXPECT_EQ(r.text({"permissions", "2", "title"}), "ed__echo");
    const char *kinds[] = {"allow_once", "allow_always", "reject_once", "reject_always"};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(r.text({"permissions", "0", "options", std::to_string(i)}), kinds[i]);

    // The cancel ends the running command and the turn.
    EXPECT_EQ(r.text({"cancelled", "stopReason"}), "cancelled");
    EXPECT_NE(update_with(r.at({"cancelled", "calls"}), "failed"), nullptr);
    EXPECT_EQ(mcp_arg_int(r.root.get(), "exit", -1), 0);

    // Plan mode refuses the write and auto runs it, neither asking.
    EXPECT_NE(r.text({"planned", "answer"}).find("denied by operator"), std::string::npos);
    EXPECT_NE(update_with(r.at({"auto", "calls"}), "completed"), nullptr);
    EXPECT_NE(r.text({"auto", "answer"}).find("wrote 6 bytes to note.txt"), std::string::npos);

    // Where the writes landed: in the editor's buffer, or on the disk.
    if (c.editor_files) {
        EXPECT_EQ(r.text({"buffer"}), "newer\n");
        EXPECT_EQ(twtest::read_file(note), "old text\n") << "the disk was written past the editor";
        EXPECT_NE(r.text({"fsCalls", "0"}).find("read " + note), std::string::npos);
    } else {
        EXPECT_EQ(twtest::read_file(note), "newer\n");
        EXPECT_EQ(mcp_array_len(r.at({"fsCalls"})), 0u);
    }

    // A model that never stops calling tools ends at the step limit.
    EXPECT_EQ(r.text({"looped", "stopReason"}), "max_turn_requests");

    // A refusal ends the turn as one, in the model's words.
    EXPECT_EQ(r.text({"refused", "stopReason"}), "refusal");
    EXPECT_EQ(r.text({"refused", "answer"}), "not this one");

    // A second session sees only its own conversation: system and user.
    EXPECT_EQ(r.text({"other", "answer"}), "2 messages");

    // The editor's MCP server started and its tool ran, the second time
    // without a question.
    EXPECT_EQ(r.text({"editorTool", "answer"}), "tool said: from the editor's server");
    EXPECT_EQ(r.text({"editorToolAgain", "answer"}), "tool said: from the editor's server");
    EXPECT_EQ(r.text({"editorTool", "calls", "0", "title"}), "ed__echo");

    // The second process replays the first session's history.
    EXPECT_EQ(r.text({"replayed", "0"}), "user_message_chunk:hello");
    EXPECT_EQ(r.text({"replayed", "1"}), "agent_message_chunk:Hello there");
    EXPECT_EQ(r.text({"after", "stopReason"}), "end_turn");
}

INSTANTIATE_TEST_SUITE_P(Files, AcpWithSdk,
                         ::testing::Values(FilesCase{"disk", false}, FilesCase{"editor", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Raw lines on standard input, which then ends: every answer by id.
std::map<std::string, tw::JsonTree> answers_to(const twtest::TempDir &dir, const std::string &lines, int &code) {
    fronttest::Ran ran = fronttest::run_tarnwick(
        dir, {"--acp", "--no-config", "--endpoint", "http://127.0.0.1:9/v1/chat/completions", "--model", "m"}, {},
        lines);
    code = ran.code;
    std::map<std::string, tw::JsonTree> by_id;
    for (tw::JsonTree &msg : fronttest::rpc_lines(ran.out)) {
        const mcp_json *id = mcp_arg(msg.get(), "id");
        std::string key = !id || id->kind == MCP_NULL ? "none"
                          : id->kind == MCP_STRING   ? id->text
                                                     : std::to_string(mcp_arg_int(msg.get(), "id", 0));
        by_id[key] = std::move(msg);
    }
    return by_id;
}

TEST(AcpLines, EdgesAnswerWithTheirErrorsAndEndOfInputEndsCleanly) {
    twtest::TempDir dir;
    const std::string cwd = json_string(dir.path());
    const std::string lines =
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":7}}\n"
        "this is not json\n"
        "{\"jsonrpc\":\"2.0\",\"id\":\"two\",\"method\":\"session/fly\",\"params\":{}}\n"
        "{\"jsonrpc\":\"2.0\",\"method\":\"session/unknown_notice\",\"params\":{}}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"session/prompt\",\"params\":{\"sessionId\":\"nope\","
        "\"prompt\":[]}}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"session/load\",\"params\":{\"sessionId\":\"../etc\",\"cwd\":" +
        cwd + ",\"mcpServers\":[]}}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"session/new\",\"params\":{\"cwd\":\"relative\",\"mcpServers\":[]}}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"session/new\",\"params\":{\"cwd\":" + cwd + ",\"mcpServers\":[]}}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":77,\"result\":{}}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":8}\n";
    int code = -1;
    auto by_id = answers_to(dir, lines, code);
    EXPECT_EQ(code, 0);
    const struct {
        const char *id;
        int error; // 0: a result
    } expected[] = {{"1", 0}, {"none", -32700}, {"two", -32601}, {"3", -32602}, {"4", -32602},
                    {"5", -32602}, {"6", 0}, {"8", -32600}};
    for (const auto &e : expected) {
        SCOPED_TRACE(e.id);
        ASSERT_EQ(by_id.count(e.id), 1u);
        const mcp_json *msg = by_id[e.id].get();
        if (e.error == 0)
            EXPECT_NE(mcp_arg(msg, "result"), nullptr);
        else
            EXPECT_EQ(mcp_arg_int(mcp_arg(msg, "error"), "code", 0), e.error);
    }
    EXPECT_EQ(by_id.size(), std::size(expected)) << "a notification or a stray answer was answered";
    EXPECT_EQ(mcp_arg_int(mcp_arg(by_id["1"].get(), "result"), "protocolVersion", 0), 1);
    EXPECT_NE(mcp_arg_string(mcp_arg(by_id["6"].get(), "result"), "sessionId"), nullptr);
}

// A session in a project folder of its own reads that project's AGENTS.md.
// The editor leaves while a command runs: the turn is cancelled (the
// transcript says so), the command stopped, and the process exits cleanly.
TEST(AcpLines, SessionFolderInstructionsAndEndOfInputDuringATurn) {
    twtest::TempDir dir;
    const std::string project = dir.file("project");
    std::filesystem::create_directories(project + "/.git");
    twtest::write_file(project + "/AGENTS.md", "Rule of the project: say so.\n");
    twtest::HttpServer server;
    server.set_handler(scripted_model);
    tw::SpawnOptions o = fronttest::hermetic(dir, {fronttest::tarnwick(), "--acp", "--no-config", "--autonomous",
                                                    "--endpoint", server.url("/v1/chat/completions"), "--model", "m"});
    o.stdin_mode = tw::ChildStdin::Stream;
    o.stderr_mode = tw::ChildStderr::File;
    o.stderr_file = dir.file("stderr");
    tw::Child child;
    std::string error, log;
    ASSERT_TRUE(child.start(o, error)) << error;
    child.send_input("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":1}}\n"
                     "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"session/new\",\"params\":{\"cwd\":" +
                     json_string(project) + ",\"mcpServers\":[]}}\n");
    const std::string marker = "\"sessionId\":\"";
    ASSERT_TRUE(twtest::collect_until(child, log, marker)) << log;
    const size_t at = log.find(marker) + marker.size();
    const std::string sid = log.substr(at, log.find('"', at) - at);
    child.send_input("{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"session/prompt\",\"params\":{\"sessionId\":" +
                     json_string(sid) + ",\"prompt\":[{\"type\":\"text\",\"text\":\"run slow\"}]}}\n");
    ASSERT_TRUE(twtest::collect_until(child, log, "\"status\":\"in_progress\"")) << log;
    child.close_input();
    twtest::collect_until(child, log, "the output's end");
    EXPECT_EQ(tw::exit_code_of(child.wait()), 0) << twtest::read_file(dir.file("stderr"));
    EXPECT_NE(twtest::read_file(dir.file(".tarnwick/" + sid + ".jsonl")).find("(cancelled after: run sleep 30)"),
              std::string::npos);
    ASSERT_GE(server.requests().size(), 1u);
    EXPECT_NE(server.requests()[0].body.find("Rule of the project: say so."), std::string::npos);
}

} // namespace
