// A delegate's child process: the own executable again, in one-shot mode,
// with its command line and the environment that carries its credentials.
// Keys never stand in the argument vector; they are set in the child only.
#include <string>
#include <unistd.h>

#include "delegate/delegate.hpp"

namespace tw::delegation {
namespace {

constexpr std::size_t kPluginPathChars = 599;
// The budget every delegate runs with: its conversation stays small.
constexpr const char *kChildMaxBytes = "65536";

} // namespace

std::string plugin_path(std::string_view self) {
    std::size_t slash = self.rfind('/');
    std::string path(slash == std::string_view::npos ? self : self.substr(0, slash));
    path += "/plugins/cli/cli.so";
    if (path.size() > kPluginPathChars) path.resize(kPluginPathChars);
    return path;
}

SpawnOptions child_spawn(const Context &ctx, const tw_delegate &d, std::string_view task,
                         KeyFlag key_flag) {
    SpawnOptions o;
    o.search_path = false;
    o.stdin_mode = ChildStdin::Null;
    o.stderr_mode = ChildStderr::Merge;
    const bool cli = text_of(d.kind) == "cli";
    auto &a = o.argv;
    a = {std::string(text_of(ctx.self)), "--no-config", "-p", std::string(task)};
    if (cli) {
        a.insert(a.end(), {"--transport", "cli", "--plugin", plugin_path(text_of(ctx.self))});
        if (!text_of(d.cmd).empty()) o.extra_env.push_back("TARNWICK_CLI_CMD=" + std::string(text_of(d.cmd)));
        if (!text_of(d.key).empty())
            o.extra_env.push_back("CLAUDE_CODE_OAUTH_TOKEN=" + std::string(text_of(d.key)));
    } else {
        a.insert(a.end(), {"--endpoint", std::string(text_of(d.endpoint)), "--model",
                           std::string(text_of(d.model))});
    }
    a.insert(a.end(), {"--max-bytes", kChildMaxBytes, delegates_autonomous(ctx) ? "--autonomous" : "--as-delegate"});
    if (cli && key_flag == KeyFlag::NotForCli) return o;
    if (!text_of(d.key_env).empty()) {
        a.insert(a.end(), {"--api-key-env", std::string(text_of(d.key_env))});
    } else if (!text_of(d.key).empty()) {
        // Named after this process: unique among the delegates' parents, and
        // set in the child's environment only.
        std::string name = "TARNWICK_DELEGATE_KEY_" + std::to_string(static_cast<long>(::getpid()));
        o.extra_env.push_back(name + "=" + std::string(text_of(d.key)));
        a.insert(a.end(), {"--api-key-env", name});
    }
    return o;
}

} // namespace tw::delegation
