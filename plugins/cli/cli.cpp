// The cli transport plugin: registers the transport "cli", which hands the
// conversation as one prompt to a command (TARNWICK_CLI_CMD, else the
// configuration's cli_cmd, e.g. claude -p) and takes its standard output as
// the model's answer. The prompt is one separate argument of the command,
// never part of a shell text.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/run.hpp"
#include "tarnwick.h"

namespace {

// More output than any answer should be: the command is stopped there.
constexpr std::size_t kMostOutput = 1 << 20;

tw_host *g_host = nullptr;

std::string command_text() {
    const char *env = std::getenv("TARNWICK_CLI_CMD");
    if (env && *env) return env;
    const tw_config *cfg = tw_host_config(g_host);
    return cfg ? std::string(cfg->cli_cmd, strnlen(cfg->cli_cmd, sizeof cfg->cli_cmd)) : "";
}

// The conversation as one prompt. The command brings its own system prompt,
// so system messages stay out; a conversation of one user message is that
// message exactly, a longer one is written out turn by turn.
std::string prompt_of(const tw_conv &conv) {
    const tw_msg *only = nullptr;
    std::size_t turns = 0;
    for (std::size_t i = 0; i < conv.count; ++i)
        if (std::strcmp(conv.messages[i].role, "system") != 0) {
            only = &conv.messages[i];
            ++turns;
        }
    if (turns == 1 && std::strcmp(only->role, "user") == 0) return only->content;
    std::string prompt;
    for (std::size_t i = 0; i < conv.count; ++i) {
        const tw_msg &m = conv.messages[i];
        if (std::strcmp(m.role, "system") == 0) continue;
        if (!prompt.empty()) prompt += "\n\n";
        prompt += m.role;
        if (m.name) prompt += std::string(" (") + m.name + ")";
        prompt += ":\n";
        prompt += m.content;
    }
    return prompt;
}

void fail(tw_buf *err, const std::string &text) {
    if (err) tw_buf_puts(err, ("cli: " + text).c_str());
}

// Runs the command through /bin/sh so that it may carry its own arguments
// (claude -p --model x), with the prompt handed over as "$1".
int cli_send(void *, const tw_conv *conv, tw_reply *reply, tw_buf *err) {
    if (!conv || !reply) return -1;
    try {
        std::string command = command_text();
        if (command.find_first_not_of(" \t") == std::string::npos) {
            fail(err, "no command: set TARNWICK_CLI_CMD or cli_cmd");
            return -1;
        }
        tw::SpawnOptions o;
        o.argv = {"/bin/sh", "-c", command + " \"$1\"", "tarnwick-cli", prompt_of(*conv)};
        o.search_path = false;
        o.stdin_mode = tw::ChildStdin::Null;
        o.stderr_mode = tw::ChildStderr::Inherit;
        // Past the cap the command goes: no answer is that long.
        tw::RunLimits limits;
        limits.cap = {kMostOutput, tw::OutputCap::Piece::Drop, tw::OutputCap::Then::Kill};
        std::string answer;
        tw::RunResult r = tw::run_to_end(o, limits, [&](std::string_view piece) {
            answer.append(piece);
            return true;
        });
        if (r.failure != tw::StartFailure::None) {
            fail(err, "cannot run '" + command + "': " + r.start_error);
            return -1;
        }
        if (r.cut) {
            fail(err, "'" + command + "' wrote more than 1 MiB; stopped");
            return -1;
        }
        int code = r.exit_code();
        if (code != 0) {
            fail(err, "'" + command + "' " +
                          (code < 0 ? std::string("was killed") : "exited " + std::to_string(code)));
            return -1;
        }
        reply->text = strdup(answer.c_str());
        if (!reply->text) return -1;
        reply->status = 200;
        return 0;
    } catch (...) {
        fail(err, "out of memory");
        return -1;
    }
}

int cli_init(tw_host *host) {
    g_host = host;
    tw_transport transport = {cli_send, nullptr, nullptr};
    return tw_host_add_transport(host, "cli", transport);
}

const tw_plugin_desc kDescriptor = {TW_PLUGIN_ABI, "cli",
                                    "any command as the model: the prompt in, its output out",
                                    cli_init};

} // namespace

extern "C" __attribute__((visibility("default"))) const tw_plugin_desc *tw_plugin_describe(void) {
    return &kDescriptor;
}
