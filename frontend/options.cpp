// Command-line parsing for the tarnwick executable. Every option is one row
// of a table that also writes the --help text, so the two never drift apart.
#include "options.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace front {
namespace {

using Apply = bool (*)(Options &, const std::string &value);

struct OptionSpec {
    const char *name;
    const char *value; // placeholder of the value; nullptr for a flag
    const char *help;
    Apply apply;
};

bool number(const std::string &text, std::optional<unsigned long> &into) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    unsigned long n = std::strtoul(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    into = n;
    return true;
}

const OptionSpec kOptions[] = {
    {"-p", "TEXT", "run one task, print the answer on standard output and exit",
     [](Options &o, const std::string &v) { o.prompt = v; return true; }},
    {"--no-config", nullptr, "ignore the configuration file; start from the built-in defaults",
     [](Options &o, const std::string &) { o.no_config = true; return true; }},
    {"--config", "PATH", "read this configuration file instead of the default one",
     [](Options &o, const std::string &v) { o.config_path = v; return true; }},
    {"--endpoint", "URL", "the chat-completions endpoint",
     [](Options &o, const std::string &v) { o.endpoint = v; return true; }},
    {"--model", "NAME", "the model name sent to the endpoint",
     [](Options &o, const std::string &v) { o.model = v; return true; }},
    {"--api-key-env", "VAR", "the environment variable that holds the API key",
     [](Options &o, const std::string &v) { o.api_key_env = v; return true; }},
    {"--transport", "NAME", "use a transport a plugin provides (e.g. cli) instead of an endpoint",
     [](Options &o, const std::string &v) { o.transport = v; return true; }},
    {"--plugin", "PATH", "load a plugin (repeatable)",
     [](Options &o, const std::string &v) { o.plugins.push_back(v); return true; }},
    {"--max-bytes", "N", "conversation budget in bytes (0 = no limit)",
     [](Options &o, const std::string &v) { return number(v, o.max_bytes); }},
    {"--steps", "N", "the most model requests per task",
     [](Options &o, const std::string &v) { return number(v, o.steps); }},
    {"--autonomous", nullptr, "run mutating and destructive tools without asking",
     [](Options &o, const std::string &) { o.autonomous = true; return true; }},
    {"--continue", nullptr, "continue the latest session of this directory",
     [](Options &o, const std::string &) { o.continue_last = true; return true; }},
    {"--resume", "ID", "continue the session with this id",
     [](Options &o, const std::string &v) { o.resume = v; return true; }},
    {"--mcp", "[ADDR:]PORT", "serve the tools over MCP on TCP (ADDR 127.0.0.1 unless given)",
     [](Options &o, const std::string &v) { o.mcp_listen = v; return true; }},
    {"--mcp-stdio", nullptr, "serve the tools over MCP on standard input and output",
     [](Options &o, const std::string &) { o.mcp_stdio = true; return true; }},
    {"--telegram", nullptr, "answer a Telegram bot's allowed senders (config telegram_allow)",
     [](Options &o, const std::string &) { o.telegram = true; return true; }},
    {"--version", nullptr, "print the version and exit",
     [](Options &o, const std::string &) { o.version = true; return true; }},
    {"--help", nullptr, "print this help and exit",
     [](Options &o, const std::string &) { o.help = true; return true; }},
};

const OptionSpec *find(std::string_view name) {
    for (const auto &spec : kOptions)
        if (name == spec.name) return &spec;
    return nullptr;
}

} // namespace

bool parse_options(int argc, char **argv, Options &options, std::string &error) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view name = arg;
        std::optional<std::string> inline_value;
        if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string_view::npos) {
            name = arg.substr(0, arg.find('='));
            inline_value = std::string(arg.substr(arg.find('=') + 1));
        }
        if (arg == "-h") name = "--help";
        const OptionSpec *spec = find(name);
        if (!spec) {
            error = arg.empty() || arg[0] != '-'
                        ? "unexpected argument '" + std::string(arg) + "' (see --help)"
                        : "unknown option '" + std::string(arg) + "' (see --help)";
            return false;
        }
        std::string value;
        if (spec->value) {
            if (inline_value) {
                value = *inline_value;
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                error = std::string(spec->name) + " needs " + spec->value;
                return false;
            }
        } else if (inline_value) {
            error = std::string(spec->name) + " takes no value";
            return false;
        }
        if (!spec->apply(options, value)) {
            error = std::string(spec->name) + ": not a number: '" + value + "'";
            return false;
        }
    }
    return true;
}

std::string usage() {
    std::string text = "usage: tarnwick [options]\n"
                       "Without -p, tasks are read from standard input: all of it as one task\n"
                       "when it is not a terminal, else one per line.\n\noptions:\n";
    for (const auto &spec : kOptions) {
        std::string left = std::string("  ") + spec.name;
        if (spec.value) left += std::string(" ") + spec.value;
        if (left.size() < 24) left.resize(24, ' ');
        else left += "  ";
        text += left + spec.help + "\n";
    }
    return text;
}

} // namespace front
