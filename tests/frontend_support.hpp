// Running the real build/tarnwick from tests: a hermetic environment (HOME in
// the test's directory, no credentials or configuration from the caller),
// standard output and standard error apart, and the chat-completions replies
// a scripted loopback endpoint sends.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/http_server.hpp"
#include "fixtures/run.hpp"
#include "fixtures/testenv.hpp"
#include "libmcp.h"
#include "platform/child.hpp"
#include "platform/json.hpp"
#include "platform/owned_buf.hpp"
#include "tarnwick.h"

namespace fronttest {

inline std::string build_dir() {
    const char *env = std::getenv("TW_BUILD_DIR");
    return env && *env ? env : TW_BUILD_DIR;
}
inline std::string tarnwick() { return build_dir() + "/tarnwick"; }
inline std::string cli_plugin() { return build_dir() + "/plugins/cli/cli.so"; }

struct Ran {
    int code = -1;
    std::string out;
    std::string err;
};

// Variables of the caller that would make a run depend on its machine.
inline std::vector<std::string> foreign_variables() {
    std::vector<std::string> names = {"TARNWICK_CONFIG", "XDG_CONFIG_HOME", "TARNWICK_CLI_CMD",
                                      "TARNWICK_DUMP_REQUEST", "OLLAMA_ENDPOINT", "OLLAMA_MODEL",
                                      // a tarnwick running the suite passes its sandbox on
                                      "TARNWICK_SANDBOX", "TARNWICK_SANDBOX_NETWORK",
                                      // the texts are expected in English whatever the machine's language
                                      "TARNWICK_LOCALE", "TARNWICK_LOCALE_DIR", "LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char *family : {"OLLAMA_KEY", "CLAUDE_CODE_OAUTH_TOKEN"}) {
        names.push_back(family);
        for (int i = 0; i <= 62; ++i) names.push_back(std::string(family) + "_" + std::to_string(i));
    }
    return names;
}

// Runs build/tarnwick with args in dir, which is also HOME, or in the folder
// cwd when one is given. Standard input is /dev/null unless input is given (a
// pipe either way, never a terminal).
inline Ran run_tarnwick(const twtest::TempDir &dir, const std::vector<std::string> &args,
                        const std::vector<std::string> &env = {},
                        std::optional<std::string> input = std::nullopt, const std::string &cwd = "") {
    static int runs = 0;
    std::string err_file = dir.file("stderr." + std::to_string(++runs));
    tw::SpawnOptions o;
    // The shell only sends standard error to its file; the arguments pass
    // through "$@" untouched.
    o.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$TW_TEST_STDERR\"", tarnwick()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.search_path = false;
    o.cwd = cwd.empty() ? dir.path() : cwd;
    o.extra_env = {"HOME=" + dir.path(), "TW_TEST_STDERR=" + err_file};
    o.extra_env.insert(o.extra_env.end(), env.begin(), env.end());
    o.unset_env = foreign_variables();
    o.stdin_mode = input ? tw::ChildStdin::Pipe : tw::ChildStdin::Null;
    if (input) o.stdin_data = *input;
    Ran run;
    twtest::Finished done = twtest::run_to_end(o);
    if (!done.started) {
        run.err = done.error;
        return run;
    }
    run.out = done.output;
    run.code = done.code;
    run.err = twtest::read_file(err_file);
    return run;
}

inline std::string json_string(const std::string &text) {
    tw::OwnedBuf b;
    tw_json_escape(b.get(), text.c_str());
    return "\"" + std::string(b.view()) + "\"";
}

// A whole chat-completions reply with a final answer.
inline twtest::HttpReply answer_reply(const std::string &text) {
    return twtest::HttpReply::json(
        "{\"choices\":[{\"message\":{\"role\":\"assistant\",\"content\":" + json_string(text) +
        "},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2}}");
}

// A whole chat-completions reply that calls one tool.
inline twtest::HttpReply tool_reply(const std::string &tool, const std::string &arguments_json) {
    return twtest::HttpReply::json(
        "{\"choices\":[{\"message\":{\"role\":\"assistant\",\"content\":null,\"tool_calls\":[{\"id\":"
        "\"call-1\",\"type\":\"function\",\"function\":{\"name\":" +
        json_string(tool) + ",\"arguments\":" + json_string(arguments_json) +
        "}}]},\"finish_reason\":\"tool_calls\"}]}");
}

// One piece of a streamed chat-completions reply.
inline std::string sse_delta(const std::string &delta_json) {
    return "data: {\"choices\":[{\"index\":0,\"delta\":" + delta_json + "}]}";
}

// The arguments of a one-shot task "go" for model m at server, then flags.
inline std::vector<std::string> task_args(const twtest::HttpServer &server, const std::vector<std::string> &flags) {
    std::vector<std::string> args = {"--no-config", "--endpoint", server.url("/v1/chat/completions"), "--model", "m",
                                     "-p", "go"};
    args.insert(args.end(), flags.begin(), flags.end());
    return args;
}

// One message of a request body; content is nullopt when it is not a text
// (an assistant message with tool calls only).
struct SentMessage {
    std::string role;
    std::optional<std::string> content;
};

inline std::vector<SentMessage> messages_of(const std::string &body) {
    tw::JsonTree root(mcp_parse(body.c_str()));
    std::vector<SentMessage> sent;
    const mcp_json *messages = mcp_arg(root.get(), "messages");
    for (size_t i = 0; i < mcp_array_len(messages); ++i) {
        const mcp_json *m = mcp_array_at(messages, i);
        const char *role = mcp_arg_string(m, "role");
        const char *content = mcp_arg_string(m, "content");
        sent.push_back({role ? role : "", content ? std::optional<std::string>(content) : std::nullopt});
    }
    return sent;
}

// The content of the last message with this role in a request body; nullopt
// when there is none.
inline std::optional<std::string> last_message(const std::string &body, const char *role) {
    std::optional<std::string> found;
    for (const SentMessage &m : messages_of(body))
        if (m.content && m.role == role) found = m.content;
    return found;
}

// An endpoint that first calls tool with arguments, then answers with what
// the tool observed, prefixed by "relayed: ".
inline void relay_tool(twtest::HttpServer &server, const std::string &tool, const std::string &arguments) {
    server.set_handler([tool, arguments](const twtest::HttpRequest &r) {
        auto observed = last_message(r.body, "tool");
        return observed ? answer_reply("relayed: " + *observed) : tool_reply(tool, arguments);
    });
}

} // namespace fronttest
