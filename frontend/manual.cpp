// The help's sections beyond the options, tarnwick(1) and the bash
// completion script, all from the one option table.
#include "manual.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "options.hpp"
#include "platform/owned_buf.hpp"
#include "tarnwick.h"
#include "translate.hpp"

namespace front {
namespace {

// Text for a roff line: a leading dot or quote would be read as a request,
// and a backslash as an escape.
std::string roff(const std::string &text) {
    std::string out;
    // \& prints nothing but takes the first place on the line, so the dot or quote after it is
    // plain text. For example, .a-b becomes \&.a\-b; the escaped hyphen prints as a real minus,
    // which keeps option names fit for copying.
    if (!text.empty() && (text[0] == '.' || text[0] == '\'')) out += "\\&";
    for (char c : text) out += c == '\\' ? "\\e" : c == '-' ? "\\-" : std::string(1, c);
    return out;
}

// The commented example configuration, as tw_config_write_example writes it.
std::string example_configuration() {
    // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal. The descriptor is closed at once because the writer and the reader
    // below both work by path.
    char path[] = "/tmp/tarnwick-example-XXXXXX";
    int fd = ::mkstemp(path);
    // An empty text is the answer to every failure here: the manual page is still written, only
    // without the list of keys.
    if (fd < 0) return {};
    ::close(fd);
    std::string text;
    tw::OwnedBuf err;
    // A failed write skips the reading but still reaches the unlink, so the temporary file does
    // not stay behind.
    if (tw_config_write_example(path, err.get()) == 0) {
        if (std::FILE *f = std::fopen(path, "re")) {
            char piece[4096];
            std::size_t n;
            while ((n = std::fread(piece, 1, sizeof piece, f)) > 0) text.append(piece, n);
            std::fclose(f);
        }
    }
    ::unlink(path);
    return text;
}

} // namespace

// The list is built anew on each call, so tr() looks the texts up in the language active at that
// moment. Terms are commands, paths and variables and stay untranslated. Titles end in a colon for
// --help, and man_page takes it off again.
std::vector<HelpSection> help_sections() {
    return {
        {tr("help.examples", "examples:"),
         {{"tarnwick -p \"summarise README.md\" --endpoint https://api.openai.com/v1/chat/completions "
           "--model gpt-4o-mini --api-key-env OPENAI_API_KEY",
           tr("help.example.oneshot", "one task against an OpenAI-compatible endpoint, the answer on standard output")},
          {"git diff | tarnwick -p \"review this change\"",
           tr("help.example.stdin", "the task and what standard input holds, in one request")},
          {"tarnwick --continue", tr("help.example.continue", "pick up the last session of this folder at the terminal")}}},
        {tr("help.files", "configuration file (the first that applies):"),
         {{"--config PATH, $TARNWICK_CONFIG", tr("help.file.chosen", "the file named on the command line or in the environment")},
          {"~/.tarnwick/tarnwick.conf", tr("help.file.home", "when it exists")},
          {"$XDG_CONFIG_HOME/tarnwick/config, ~/.config/tarnwick/config",
           tr("help.file.xdg", "otherwise; *.conf files in the same path followed by .d are read after it")}}},
        {tr("help.instructions", "instructions added to the system message (not with --no-project-instructions):"),
         {{"~/.tarnwick/AGENTS.md", tr("help.instructions.home", "your own, for every project; sent first")},
          {"AGENTS.md", tr("help.instructions.project",
                           "in each folder from the project root (the nearest folder holding .git) down to this one, "
                           "root first; 32 KiB in all, the nearest files winning")}}},
        {tr("help.environment", "environment:"),
         {{"OPENAI_API_KEY (or the variable api_key_env names)",
           tr("help.env.key", "the API key; it reaches curl through a private file, never its command line")},
          {"TARNWICK_LOCALE, LC_ALL, LC_MESSAGES, LANG", tr("help.env.locale", "the language of these texts")},
          {"NO_COLOR", tr("help.env.no_color", "set and not empty: no colours")},
          {"TARNWICK_COMMANDS_DIR", tr("help.env.commands", "the folder of command scripts (default ~/.tarnwick/commands)")},
          {"TARNWICK_TELEGRAM_TOKEN", tr("help.env.telegram", "the bot token for --telegram")},
          {"TARNWICK_MAX_REPLY_BYTES",
           tr("help.env.max_reply", "the largest model reply in bytes (default 64 MiB); a larger one fails the task")},
          {"TARNWICK_RESPONSES_STORE",
           tr("help.env.responses_store",
              "1, true or yes: the responses transport lets the server store its responses (by default nothing is "
              "stored)")},
          {"TARNWICK_WIRE_LOG_BYTES",
           tr("help.env.wire_log",
              "the most wire traffic a session's run log keeps, in bytes (default 4 MiB); older lines are dropped")},
          {"TARNWICK_REQUEST_ATTEMPTS",
           tr("help.env.attempts", "how often a model request is tried when the endpoint is busy, failing or "
                                   "unreachable (default 3; 1 never tries again)")},
          {"TARNWICK_SILENCE_SECONDS",
           tr("help.env.silence", "a streamed reply silent this long is ended and tried again once (default 60)")},
          {"TARNWICK_REQUEST_SECONDS",
           tr("help.env.request_time", "the longest one model request may take, every try and wait included "
                                       "(default 600)")},
          {"TARNWICK_REPEAT_LIMIT",
           tr("help.env.repeat",
              "how often the same tool call may come in a row before the turn fails (default 3; 0: no limit)")}}},
        {tr("help.exit", "exit status:"),
         {{"0", tr("help.exit.answer", "the model answered")},
          {"1", tr("help.exit.failed", "the turn failed: the model, a tool, a budget or the step limit")},
          {"2", tr("help.exit.usage", "a mistake on the command line or in the configuration")},
          {"3", tr("help.exit.endpoint", "the endpoint could not be reached or refused the credentials (401, 403)")},
          {"130", tr("help.exit.interrupted", "cancelled with Ctrl-C")}}},
    };
}

// Text from the option table and the help sections goes through roff() before it joins the page,
// while the macros and font changes around it are added raw. Escaping the finished page instead
// would turn its own requests into plain text.
std::string man_page(const char *version) {
    std::string page = ".TH TARNWICK 1 \"\" \"tarnwick " + roff(version) + "\" \"User Commands\"\n";
    page += ".SH NAME\ntarnwick \\- a terminal AI agent\n";
    page += ".SH SYNOPSIS\n.B tarnwick\n[\\fIoptions\\fR]\n";
    // The two halves are separate source lines, each escaped on its own; roff fills them into one
    // paragraph.
    page += ".SH DESCRIPTION\n" +
            roff(tr("help.stdin", "Without -p, tasks are read from standard input: all of it as one task")) + "\n" +
            roff(tr("help.stdin_more", "when it is not a terminal, else one per line.")) + "\n";
    page += ".SH OPTIONS\n";
    for (const OptionDoc &option : option_docs()) {
        // .TP takes the next line as the tag and what follows as its indented text, so the name
        // and value must share one line and the help must start a new one. An option --x with
        // value N gives \fB\-\-x\fR \fIN\fR.
        page += ".TP\n\\fB" + roff(option.name) + "\\fR";
        if (!option.value.empty()) page += " \\fI" + roff(option.value) + "\\fR";
        page += "\n" + roff(option.help) + "\n";
    }
    for (const HelpSection &section : help_sections()) {
        std::string title = section.title;
        // "exit status:" becomes "EXIT STATUS", as section titles are written in manual pages.
        if (!title.empty() && title.back() == ':') title.pop_back();
        // toupper is undefined for negative values other than EOF, and the bytes of a translated
        // title can be negative as plain char, hence the cast to unsigned char.
        for (char &c : title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The quotes keep a title of several words together as one argument of .SH.
        page += ".SH \"" + roff(title) + "\"\n";
        for (const HelpEntry &entry : section.entries)
            page += ".TP\n\\fB" + roff(entry.term) + "\\fR\n" + roff(entry.text) + "\n";
    }
    // .nf stops roff from filling lines, so each configuration line keeps its own break until .fi
    // turns filling on again.
    page += ".SH CONFIGURATION\nOne key = value per line; an unknown key is an error. Every key, with its default:\n"
            ".PP\n.nf\n";
    std::string example = example_configuration();
    // The example is cut into lines because roff() guards only the start of the text it is given.
    // With "a\nb" the first pass takes 0 to 1 and the second 2 to 3; the missing last line feed is
    // replaced by the size, and start then passes the end. A final line feed adds no empty line.
    for (std::size_t start = 0; start < example.size();) {
        std::size_t end = example.find('\n', start);
        if (end == std::string::npos) end = example.size();
        page += roff(example.substr(start, end - start)) + "\n";
        start = end + 1;
    }
    page += ".fi\n";
    page += ".SH FILES\n"
            ".TP\n.B ~/.tarnwick/\nthe sessions directory (session_dir): transcripts (*.jsonl), their .meta files, "
            "undo journals (*.undo), logs/ with session.log and wire.jsonl per session, the prompt history, commands/ and skills/\n";
    return page;
}

// One pass over the options builds two lists: all names, separated by spaces for compgen -W, and
// the names that take a value, separated by | for a case pattern. If --a takes none and --b takes
// one, they are "--a --b" and "--b".
std::string bash_completion() {
    std::string words, with_value;
    for (const OptionDoc &option : option_docs()) {
        words += (words.empty() ? "" : " ") + option.name;
        if (!option.value.empty()) with_value += (with_value.empty() ? "" : "|") + option.name;
    }
    // bash runs the first matching arm, so the options with their own completions must stand
    // before the general arm, which returns without offering anything. For --resume the loop
    // strips folder and suffix, so sess-1.jsonl is offered as sess-1; the -e test drops the bare
    // pattern left when no file matches. When the previous word is no such option, the option
    // names are offered.
    return "# bash completion for tarnwick, written by tarnwick --completion bash\n"
           "_tarnwick() {\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
           "    case $prev in\n"
           "    --resume)\n"
           "        local dir=${HOME}/.tarnwick ids=() f\n"
           "        for f in \"$dir\"/sess-*.jsonl; do [ -e \"$f\" ] && f=${f##*/} && ids+=(\"${f%.jsonl}\"); done\n"
           "        COMPREPLY=($(compgen -W \"${ids[*]}\" -- \"$cur\")); return ;;\n"
           "    --config|--plugin) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
           "    --completion) COMPREPLY=($(compgen -W bash -- \"$cur\")); return ;;\n"
           "    " + with_value + ") return ;;\n"
           "    esac\n"
           "    COMPREPLY=($(compgen -W \"" + words + "\" -- \"$cur\"))\n"
           "}\n"
           "complete -F _tarnwick tarnwick\n";
}

} // namespace front
