// The command line of the tarnwick executable: what the user asked for, as
// parsed from argv, before it is laid over the configuration record.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace front {

// How a one-shot run writes to standard output: the answer as text, one
// JSON object at the end, or JSON Lines as things happen.
enum class OutputFormat { Text, Json, StreamJson };

struct Options {
    std::optional<std::string> prompt; // -p: one task, answer on standard output
    bool stream = false;               // --stream: that answer as it arrives
    OutputFormat output_format = OutputFormat::Text; // --output-format
    bool no_config = false;
    bool no_project_instructions = false; // --no-project-instructions: no AGENTS.md is read
    std::optional<std::string> config_path;
    std::optional<std::string> endpoint;
    std::optional<std::string> model;
    std::optional<std::string> api_key_env;
    std::optional<std::string> transport;
    std::vector<std::string> plugins;
    std::optional<unsigned long> max_bytes;
    std::optional<std::string> compact;    // --no-compact: "off"
    std::optional<std::string> compact_at; // --compact-at PERCENT: of max_bytes, where compaction starts
    std::optional<unsigned long> steps;
    std::optional<unsigned long> max_tokens;   // --max-tokens N: prompt and completion tokens of a -p run
    std::optional<unsigned long> max_requests; // --max-requests N: model requests of a -p run
    bool autonomous = false;
    std::optional<std::string> approval; // --approval MODE: ask, edits, auto or plan
    bool as_delegate = false;          // --as-delegate: the changing tools are refused
    std::optional<std::string> sandbox;         // --sandbox MODE: workspace, read-only or none
    std::optional<std::string> sandbox_network; // --sandbox-network on|off
    bool continue_last = false;        // --continue: the last session of this directory
    std::optional<std::string> resume; // --resume ID: that session
    std::optional<std::string> mcp_listen; // --mcp [ADDR:]PORT: serve the tools over TCP
    std::optional<std::string> mcp_token_env; // --mcp-token-env NAME: the variable holding the clients' token
    std::optional<unsigned long> mcp_idle;    // --mcp-idle SECONDS: when a silent connection is closed
    bool mcp_stdio = false;                // --mcp-stdio: serve the tools on standard input/output
    bool telegram = false;                 // --telegram: answer a Telegram bot's chats
    bool acp = false;                      // --acp: an editor's agent over the Agent Client Protocol
    std::optional<std::string> locale;     // --locale CODE: the language of the texts
    bool list_themes = false;              // --list-themes: print the palettes and exit
    bool list_mcp = false;                 // --list-mcp: print the MCP servers and their tools and exit
    std::vector<std::string> mcp_configs;  // --mcp-config FILE: more MCP server files
    bool no_mcp = false;                   // --no-mcp: start no MCP server
    bool mcp_proxy = false;                // --mcp-proxy: serve the MCP servers' tools too
    bool undo = false;                     // --undo: take back the last turn of a session
    bool yes = false;                      // --yes: with --undo, without asking
    bool version = false;
    bool help = false;
    bool man = false;                      // --man: print the manual page
    std::optional<std::string> completion; // --completion SHELL: print its completion script

    // The MCP modes serve the tools only: no model is needed.
    bool serves_tools_only() const { return mcp_listen || mcp_stdio; }
};

// Parses argv[1..]. False with a one-line reason in error for an unknown
// option, a missing value, a malformed number or a stray argument. An
// option's value is always the next argument (or the text after "="), so a
// task beginning with "-" is still a task.
bool parse_options(int argc, char **argv, Options &options, std::string &error);

// The value of --locale in argv, found before the options are parsed so
// that their errors already speak the language asked for.
std::optional<std::string> locale_option(int argc, char **argv);

// One option as the help and the manual show it, in the active language.
struct OptionDoc {
    std::string name;  // "--max-bytes"
    std::string value; // its value's placeholder ("N"); empty for a flag
    std::string help;
};

// Every option, in the order --help lists them.
std::vector<OptionDoc> option_docs();

// The --help text in the active language: one line per option, then
// examples, the configuration files and the environment.
std::string usage();

} // namespace front
