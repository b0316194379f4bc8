// Command-line parsing for the tarnwick executable. Every option is one row
// of a table that also writes the --help text, so the two never drift apart.
#include "options.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "manual.hpp"
#include "translate.hpp"

namespace front {
namespace {

using Apply = bool (*)(Options &, const std::string &value);

// The help text and value placeholder are the English ones; the catalogues
// hold them under keys made from the option's name (value_key, help_key).
struct OptionSpec {
    const char *name;
    const char *value; // placeholder of the value; nullptr for a flag
    const char *help;
    // Stores the value in Options and returns false to refuse it, which parse_options turns into
    // the error message. A flag is handed an empty string.
    Apply apply;
};

// Accepts plain decimal digits that fit an unsigned long, and leaves into untouched on failure.
// The digit check comes first because strtoul would also take leading blanks and signs: "-1" would
// wrap round to a huge number instead of being refused.
bool number(const std::string &text, std::optional<unsigned long> &into) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    // strtoul sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // reject a good number.
    errno = 0;
    unsigned long n = std::strtoul(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    into = n;
    return true;
}

// The order here is the order of the --help list. Whether a row has a placeholder decides if
// parsing consumes a value, and the placeholders "N" and "SECONDS" also select the "not a number"
// message, so a new numeric option should use one of them. The lambdas capture nothing, which is
// what lets them convert to the plain function pointer Apply.
const OptionSpec kOptions[] = {
    {"-p", "TEXT", "run one task, print the answer on standard output and exit",
     [](Options &o, const std::string &v) { o.prompt = v; return true; }},
    {"--stream", nullptr, "print a one-shot answer as it arrives (reasoning on standard error)",
     [](Options &o, const std::string &) { o.stream = true; return true; }},
    {"--output-format", "FORMAT", "with -p: text, json (one object at the end) or stream-json (JSON Lines)",
     [](Options &o, const std::string &v) {
         // The match is exact: "JSON" is refused and output_format keeps the value it had.
         if (v == "text") o.output_format = OutputFormat::Text;
         else if (v == "json") o.output_format = OutputFormat::Json;
         else if (v == "stream-json") o.output_format = OutputFormat::StreamJson;
         else return false;
         return true;
     }},
    {"--no-config", nullptr, "ignore the configuration file; start from the built-in defaults",
     [](Options &o, const std::string &) { o.no_config = true; return true; }},
    {"--no-project-instructions", nullptr, "read no AGENTS.md (neither ~/.tarnwick/AGENTS.md nor the project's)",
     [](Options &o, const std::string &) { o.no_project_instructions = true; return true; }},
    {"--config", "PATH", "read this configuration file instead of the default one",
     [](Options &o, const std::string &v) { o.config_path = v; return true; }},
    {"--endpoint", "URL", "the chat-completions endpoint",
     [](Options &o, const std::string &v) { o.endpoint = v; return true; }},
    {"--model", "NAME", "the model name sent to the endpoint",
     [](Options &o, const std::string &v) { o.model = v; return true; }},
    {"--api-key-env", "VAR", "the environment variable that holds the API key",
     [](Options &o, const std::string &v) { o.api_key_env = v; return true; }},
    {"--transport", "NAME", "use a transport a plugin provides (anthropic, responses, cli) instead of an endpoint",
     [](Options &o, const std::string &v) { o.transport = v; return true; }},
    {"--plugin", "PATH", "load a plugin (repeatable)",
     [](Options &o, const std::string &v) { o.plugins.push_back(v); return true; }},
    {"--max-bytes", "N", "conversation budget in bytes (0 = no limit)",
     [](Options &o, const std::string &v) { return number(v, o.max_bytes); }},
    {"--no-compact", nullptr, "do not summarise older turns when the conversation nears its budget",
     [](Options &o, const std::string &) { o.compact = "off"; return true; }},
    {"--compact-at", "PERCENT", "the share of the budget at which older turns are summarised (default 80)",
     [](Options &o, const std::string &v) { o.compact_at = v; return true; }},
    {"--steps", "N", "the largest number of model requests per task",
     [](Options &o, const std::string &v) { return number(v, o.steps); }},
    {"--max-tokens", "N", "with -p: stop before a request that would pass N prompt and completion tokens in all",
     [](Options &o, const std::string &v) { return number(v, o.max_tokens); }},
    {"--max-requests", "N", "with -p: stop before a request that would pass N model requests",
     [](Options &o, const std::string &v) { return number(v, o.max_requests); }},
    {"--autonomous", nullptr, "run mutating and destructive tools without asking",
     [](Options &o, const std::string &) { o.autonomous = true; return true; }},
    {"--sandbox", "MODE",
     "where the commands the model runs may write: workspace (this directory, the temporary and session "
     "directories; the default), read-only (the temporary directory) or none (unconfined)",
     [](Options &o, const std::string &v) { o.sandbox = v; return true; }},
    {"--sandbox-network", "on|off", "whether sandboxed commands may use the network (default off)",
     [](Options &o, const std::string &v) { o.sandbox_network = v; return true; }},
    {"--approval", "MODE",
     "what runs without asking: ask (nothing that changes things; the default), edits (the file tools), auto (all, "
     "as --autonomous) or plan (only what changes nothing; the rest is refused)",
     [](Options &o, const std::string &v) {
         // The text is kept as given, without a check against the list of modes; "auto"
         // additionally sets the same field as --autonomous.
         o.approval = v;
         if (v == "auto") o.autonomous = true;
         return true;
     }},
    {"--as-delegate", nullptr,
     "run as the delegate of a tarnwick that asks before changes: tools that change files or run commands are "
     "refused",
     [](Options &o, const std::string &) { o.as_delegate = true; return true; }},
    {"--continue", nullptr, "continue the latest session of this directory",
     [](Options &o, const std::string &) { o.continue_last = true; return true; }},
    {"--resume", "ID", "continue the session with this id",
     [](Options &o, const std::string &v) { o.resume = v; return true; }},
    {"--mcp", "[ADDR:]PORT", "serve the tools over MCP on TCP (ADDR 127.0.0.1 unless given)",
     [](Options &o, const std::string &v) { o.mcp_listen = v; return true; }},
    {"--mcp-token-env", "NAME", "with --mcp: the variable holding the token every client must present",
     [](Options &o, const std::string &v) { o.mcp_token_env = v; return true; }},
    {"--mcp-idle", "SECONDS", "with --mcp: close a connection silent this long (default 300)",
     [](Options &o, const std::string &v) { return number(v, o.mcp_idle); }},
    {"--mcp-stdio", nullptr, "serve the tools over MCP on standard input and output",
     [](Options &o, const std::string &) { o.mcp_stdio = true; return true; }},
    {"--telegram", nullptr, "answer a Telegram bot's allowed senders (config telegram_allow)",
     [](Options &o, const std::string &) { o.telegram = true; return true; }},
    {"--acp", nullptr, "be an editor's agent over the Agent Client Protocol on standard input and output",
     [](Options &o, const std::string &) { o.acp = true; return true; }},
    {"--locale", "CODE", "the language of these texts (en, de); the environment decides by default",
     [](Options &o, const std::string &v) { o.locale = v; return true; }},
    {"--mcp-config", "FILE", "also use the MCP servers this file declares (repeatable)",
     [](Options &o, const std::string &v) { o.mcp_configs.push_back(v); return true; }},
    {"--no-mcp", nullptr, "start no MCP server",
     [](Options &o, const std::string &) { o.no_mcp = true; return true; }},
    {"--mcp-proxy", nullptr, "with --mcp or --mcp-stdio, serve the MCP servers' tools beside the built-in ones",
     [](Options &o, const std::string &) { o.mcp_proxy = true; return true; }},
    {"--list-mcp", nullptr, "list the MCP servers with their state and tools and exit",
     [](Options &o, const std::string &) { o.list_mcp = true; return true; }},
    {"--list-themes", nullptr, "list the colour palettes with their colours and exit",
     [](Options &o, const std::string &) { o.list_themes = true; return true; }},
    {"--undo", nullptr,
     "take back what the last turn of this directory's latest session (or of --resume ID) changed, after showing "
     "it, and exit",
     [](Options &o, const std::string &) { o.undo = true; return true; }},
    {"--yes", nullptr, "with --undo: do not ask (needed when standard input is not a terminal)",
     [](Options &o, const std::string &) { o.yes = true; return true; }},
    {"--version", nullptr, "print the version and exit",
     [](Options &o, const std::string &) { o.version = true; return true; }},
    {"--help", nullptr, "print this help and exit",
     [](Options &o, const std::string &) { o.help = true; return true; }},
    {"--man", nullptr, "print the manual page (roff, for man -l -) and exit",
     [](Options &o, const std::string &) { o.man = true; return true; }},
    {"--completion", "SHELL", "print the completion script for the shell (bash) and exit",
     [](Options &o, const std::string &v) { o.completion = v; return v == "bash"; }},
};

// Compares whole names, so an abbreviation such as "--max" finds nothing. The result points into
// the static table and stays valid for the whole run.
const OptionSpec *find(std::string_view name) {
    for (const auto &option : kOptions)
        if (name == option.name) return &option;
    return nullptr;
}

// "--max-bytes" has its help under "help.opt.max_bytes".
std::string help_key(const OptionSpec &option) {
    std::string key = "help.opt.";
    // A dash is dropped while the key still ends in the dot of "help.opt.", which removes the
    // leading ones; later dashes become underscores. So "-p" gives "help.opt.p", and in
    // "--max-bytes" the dash after "max" is kept as "_". Renaming an option therefore changes its
    // catalogue key too.
    for (const char *c = option.name; *c; ++c)
        if (*c != '-' || key.back() != '.') key += *c == '-' ? '_' : *c;
    return key;
}

// "[ADDR:]PORT" is translated under "help.arg.addrport".
std::string value_name(const OptionSpec &option) {
    // Callers must check that the option has a placeholder, since the loop reads option.value
    // directly. Punctuation is left out and letters are lowered: "on|off" gives "help.arg.onoff".
    // Rows with the same placeholder share one key, and so one translation.
    std::string key = "help.arg.";
    for (const char *c = option.value; *c; ++c) {
        // std::isalnum and std::tolower are undefined for negative values, which a plain char
        // above 127 may be.
        auto byte = static_cast<unsigned char>(*c);
        if (std::isalnum(byte)) key += static_cast<char>(std::tolower(byte));
    }
    return tr(key.c_str(), option.value);
}

// Splits "--name=value" into its name and value; anything else is a name.
std::string_view split_inline(std::string_view arg, std::optional<std::string> &inline_value) {
    // Short options are not split: "-p=x" stays one name, which the table does not hold. The
    // returned view points into arg, so the argument's storage must outlive it.
    if (arg.rfind("--", 0) != 0 || arg.find('=') == std::string_view::npos) return arg;
    // The first equals sign separates, so "--model=a=b" gives the value "a=b". "--model=" gives a
    // value that is present but empty, which differs from having none.
    inline_value = std::string(arg.substr(arg.find('=') + 1));
    return arg.substr(0, arg.find('='));
}

} // namespace

// Works from left to right and stops at the first error, with the options before it already
// applied. When an option is repeated the later value replaces the earlier one, except for those
// that append to a list, such as --plugin. argv[0], the program's name, is skipped.
bool parse_options(int argc, char **argv, Options &options, std::string &error) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::optional<std::string> inline_value;
        std::string_view name = split_inline(arg, inline_value);
        // The short form has no row in the table, so it is mapped to the long one before the
        // lookup.
        if (arg == "-h") name = "--help";
        const OptionSpec *option = find(name);
        if (!option) {
            // The empty test guards arg[0]. A bare word such as "task" is reported as an
            // unexpected argument and "--foo=1" as an unknown option, quoted whole with its value.
            error = arg.empty() || arg[0] != '-'
                        ? trf("error.unexpected_argument", "unexpected argument '%s' (see --help)", argv[i])
                        : trf("error.unknown_option", "unknown option '%s' (see --help)", argv[i]);
            return false;
        }
        std::string value;
        if (option->value) {
            if (inline_value) {
                // An inline value wins, and the next argument is then read as an option of its
                // own.
                value = *inline_value;
            } else if (i + 1 < argc) {
                // The next argument is taken whatever it looks like, so "-p --help" sets the
                // prompt to "--help". Advancing i keeps it from being parsed again as an option.
                value = argv[++i];
            } else {
                error = trf("error.needs_value", "%s needs %s", option->name, value_name(*option).c_str());
                return false;
            }
        } else if (inline_value) {
            // "--stream=yes" is refused rather than having its value silently dropped.
            error = trf("error.takes_no_value", "%s takes no value", option->name);
            return false;
        }
        if (!option->apply(options, value)) {
            // These comparisons need a placeholder that is not null. That holds because the flags'
            // apply functions return true in every case; a flag that could refuse would have to be
            // handled before this. "--steps=x" gets the number message, "--completion=fish" the
            // other one.
            error = std::string_view(option->value) == "N" || std::string_view(option->value) == "SECONDS"
                        ? trf("error.not_a_number", "%s: not a number: '%s'", option->name, value.c_str())
                        : trf("error.bad_value", "%s cannot be '%s' (see --help)", option->name, value.c_str());
            return false;
        }
    }
    return true;
}

// Walks the arguments as parse_options does, but applies nothing and reports no error, so the
// language can be found without a full parse. The last --locale decides, and nullopt means that
// none was given a value.
std::optional<std::string> locale_option(int argc, char **argv) {
    std::optional<std::string> locale;
    for (int i = 1; i < argc; ++i) {
        std::optional<std::string> inline_value;
        std::string_view name = split_inline(argv[i], inline_value);
        const OptionSpec *option = find(name);
        // Unknown arguments and flags are passed over without consuming what follows them; judging
        // them is left to parse_options.
        if (!option || !option->value) continue;
        // The value of another option (say, -p --locale) is not an option.
        std::optional<std::string> value = inline_value;
        // The value is consumed for every option that takes one, not just --locale. In "-p
        // --locale de" the prompt takes "--locale", and "de" is then skipped as an unknown name,
        // so no locale is set.
        if (!value && i + 1 < argc) value = argv[++i];
        if (name == "--locale") locale = value;
    }
    return locale;
}

// Texts are looked up on each call, with the English ones from the table passed along as defaults.
// A flag gets an empty value, which usage() tests to leave the placeholder out.
std::vector<OptionDoc> option_docs() {
    std::vector<OptionDoc> docs;
    for (const auto &option : kOptions)
        docs.push_back({option.name, option.value ? value_name(option) : "", tr(help_key(option).c_str(), option.help)});
    return docs;
}

std::string usage() {
    std::string text = std::string(tr("help.usage", "usage: tarnwick [options]")) + "\n";
    text += tr("help.stdin", "Without -p, tasks are read from standard input: all of it as one task");
    text += std::string("\n") + tr("help.stdin_more", "when it is not a terminal, else one per line.");
    text += std::string("\n\n") + tr("help.options", "options:") + "\n";
    for (const OptionDoc &option : option_docs()) {
        std::string left = "  " + option.name;
        if (!option.value.empty()) left += " " + option.value;
        // The help column starts after 24 characters. "  --model NAME" has 14 and is padded with
        // ten blanks; "  --output-format FORMAT" has exactly 24, so it takes the other branch,
        // where two blanks keep the name and its help apart.
        if (left.size() < 24) left.resize(24, ' ');
        else left += "  ";
        text += left + option.help + "\n";
    }
    // After the option list come the manual's sections, each set off by an empty line, with an
    // entry's text on its own line indented deeper than its term.
    for (const HelpSection &section : help_sections()) {
        text += "\n" + section.title + "\n";
        for (const HelpEntry &entry : section.entries) text += "  " + entry.term + "\n      " + entry.text + "\n";
    }
    return text;
}

} // namespace front
