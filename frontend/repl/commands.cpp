// The slash commands of the interactive mode. Built-in names come first; a
// name the program does not know goes to the plugins' commands in the host,
// then to an executable of that name in the commands directory.
#include "repl/commands.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "prices.hpp"
#include "repl/fill.hpp"
#include "repl/recap.hpp"
#include "repl/sessions.hpp"
#include "session_choice.hpp"
#include "translate.hpp"

namespace repl {
namespace {

// A catalogue key with the program's own English text for it.
struct Text {
    const char *key;
    const char *english;
};

// One row of the /help list. The table does not dispatch anything: run() compares the names
// itself, so a new command needs a row here and a branch there, or it is either unlisted or sent
// on to extension().
struct Builtin {
    const char *name;
    Text arg; // the argument's placeholder; key nullptr when there is none
    Text help;
};

// Where the help texts start, and how far a list's later lines are indented.
constexpr std::size_t kHelpColumn = 16;
constexpr std::size_t kListIndent = 2;

// The null key is what help() tests before it adds a placeholder, so it must never be handed to
// tr().
constexpr Text kNoArg{nullptr, nullptr};
constexpr Text kId{"help.arg.id", "ID"};
constexpr Text kName{"help.arg.name", "NAME"};
constexpr Text kCount{"help.arg.n", "N"};

// help() prints the rows in this order.
const Builtin kBuiltins[] = {
    {"help", kNoArg, {"repl.help.help", "this list"}},
    {"quit", kNoArg, {"repl.help.quit", "leave (so does Ctrl-D)"}},
    {"new", kNoArg, {"repl.help.new", "start a new session"}},
    {"sessions", kNoArg, {"repl.help.sessions", "the sessions of this directory"}},
    {"resume", kId, {"repl.help.resume", "continue an earlier session"}},
    {"fork", kNoArg, {"repl.help.fork", "go on in a new session that starts with this conversation"}},
    {"model", kName, {"repl.help.model", "talk to another model at the same endpoint"}},
    {"exit", kName, {"repl.help.exit", "switch to a configured exit (without NAME: list them)"}},
    {"theme", kName, {"repl.help.theme", "change the colour palette (without NAME: list them)"}},
    {"compact", kNoArg, {"repl.help.compact", "summarise the older turns now, keeping the recent ones whole"}},
    {"status", kNoArg, {"repl.help.status", "requests, tokens, tool calls, denials, bytes sent, compactions, widgets"}},
    {"mcp", kNoArg, {"repl.help.mcp", "the MCP servers with their state and tools"}},
    {"approval", {"help.arg.mode", "MODE"},
     {"repl.help.approval", "what runs without asking: ask, edits, auto or plan (without MODE: the current one)"}},
    {"undo", kCount, {"repl.help.undo", "show what the last turn (or N turns) changed and take it back"}},
};

// The cast matters because isalnum is undefined for negative char values, which bytes above 127
// can be. "/" is not a name character, and is_command() relies on that to tell paths from
// commands.
bool name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
}

// Takes the array by reference, so its size comes from the type and a plain pointer does not
// compile. A value longer than N - 1 bytes is cut, and the field is terminated either way. The
// fixed "%s" keeps percent signs in the value from being read as formats.
template <std::size_t N>
void set_field(char (&field)[N], const std::string &value) {
    std::snprintf(field, N, "%s", value.c_str());
}

std::string trimmed(std::string_view text) {
    std::size_t start = text.find_first_not_of(" \t\n");
    // Text of nothing but blanks has no first character to start from, so it ends here; past this
    // point find_last_not_of must find one.
    if (start == std::string_view::npos) return "";
    return std::string(text.substr(start, text.find_last_not_of(" \t\n") - start + 1));
}

// The folder of the command scripts, or an empty string when the lookup fails. help() and
// extension() both take empty to mean that there are no scripts.
std::string commands_dir() {
    char dir[700] = "";
    return tw_cmdscript_dir(nullptr, dir, sizeof dir) == 0 ? dir : "";
}

std::string widget_snapshot(tw_host *host) {
    std::vector<char> text(8192, '\0');
    std::size_t n = tw_host_widget_snapshot(host, text.data(), text.size());
    return std::string(text.data(), n);
}

// The history's lines read "TIME  ID  N records[  last: QUESTION]", also
// for one record, as the model sees them; the operator reads "1 record".
std::string one_record_singular(std::string history) {
    for (std::size_t line = 0; line < history.size();) {
        std::size_t end = history.find('\n', line);
        if (end == std::string::npos) end = history.size();
        // The first double space ends the time and the second ends the ID, so figure points at the
        // two spaces before the count. A line with fewer columns leaves npos or a position past
        // end, and the test below then leaves it alone.
        std::size_t id = history.find("  ", line);
        std::size_t figure = id < end ? history.find("  ", id + 2) : std::string::npos;
        const std::string_view one = "  1 records";
        // The blank after the 1 is part of the pattern, so "  11 records" and "  1 record" do not
        // match. The pattern is 11 characters long, which puts the "s" to erase at figure + 10.
        if (figure < end && history.compare(figure, one.size(), one) == 0) {
            history.erase(figure + one.size() - 1, 1);
            // The text is now one character shorter, so end must move back with it to stay on the
            // newline; otherwise the next line would be searched from its second character.
            --end;
        }
        line = end + 1;
    }
    return history;
}

} // namespace

// Tells a command from a task that merely begins with a slash: the name must not be empty and must
// end at a blank or at the end of the input. "/model x" is a command; "/usr/bin/env" is not, since
// the name stops at the second slash, and neither is "/ x".
bool Commands::is_command(const std::string &input) {
    if (input.size() < 2 || input[0] != '/') return false;
    std::size_t end = 1;
    while (end < input.size() && name_char(input[end])) ++end;
    return end > 1 && (end == input.size() || input[end] == ' ' || input[end] == '\t' || input[end] == '\n');
}

// Expects input that is_command() accepted: the first character is dropped as the slash without
// being looked at. "/model  abc " is trimmed to "/model  abc", end is 6, the name is the 5
// characters after the slash, and the arguments are trimmed again to "abc".
After Commands::run(const std::string &input) {
    std::string line = trimmed(input);
    std::size_t end = line.find_first_of(" \t\n");
    std::string name = line.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    std::string args = end == std::string::npos ? "" : trimmed(line.substr(end));
    // The one command that ends the loop. All others, failed or unknown ones included, report on
    // the screen themselves and return to the prompt.
    if (name == "quit") return After::Quit;
    if (name == "help") help();
    else if (name == "new") new_session();
    else if (name == "sessions") sessions();
    else if (name == "resume") resume(args);
    else if (name == "fork") fork();
    else if (name == "model") model(args);
    else if (name == "exit") exit_to(args);
    else if (name == "theme") theme(args);
    else if (name == "status") status();
    else if (name == "compact") compact();
    else if (name == "mcp") mcp();
    else if (name == "approval") approval(args);
    else if (name == "undo") undo(args);
    else extension(name, args);
    return After::Prompt;
}

// Prints text a line at a time in one style. Blank lines inside the text are kept; newlines and
// spaces at its end are dropped first, so output that ends in a newline adds no empty line and
// blank output prints nothing.
void Commands::say_lines(const std::string &text, const std::string &escape) {
    std::string rest = text;
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.pop_back();
    for (std::size_t start = 0; !rest.empty();) {
        std::size_t nl = rest.find('\n', start);
        screen_.line(rest.substr(start, nl == std::string::npos ? std::string::npos : nl - start), escape);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
}

void Commands::help() {
    for (const Builtin &b : kBuiltins) {
        std::string left = std::string("/") + b.name;
        if (b.arg.key) left += std::string(" ") + front::tr(b.arg.key, b.arg.english);
        // Only shorter names are padded. A longer one, as a translated placeholder can make it,
        // stays whole and pushes its help text to the right.
        if (left.size() < kHelpColumn) left.resize(kHelpColumn, ' ');
        std::vector<std::string> words = words_of(front::tr(b.help.key, b.help.english));
        // The padded name goes in after the help text has been split, as a single word, so its
        // trailing blanks survive. The indent passed below is 17, one more than the padded name.
        words.insert(words.begin(), style_.paint(style_.accent, left));
        screen_.painted_words(words, kHelpColumn + 1);
    }
    front::Buf plugin;
    if (tw_host_command_help(app_.host, plugin.get()) > 0)
        screen_.wrapped(front::trf("repl.help.plugins", "plugin commands: %s", trimmed(plugin.view()).c_str()), "",
                        kListIndent);
    std::string dir = commands_dir();
    front::Buf scripts;
    if (!dir.empty() && tw_cmdscript_list(dir.c_str(), scripts.get()) > 0)
        screen_.wrapped(
            front::trf("repl.help.scripts", "command scripts in %s: %s", dir.c_str(), trimmed(scripts.view()).c_str()),
            "", kListIndent);
    screen_.wrapped(front::tr("repl.help.keys",
                              "Ctrl-C cancels a running turn (twice quickly: leave) and clears the line at the prompt."),
                    style_.dim);
}

void Commands::new_session() {
    std::string error;
    // A failure returns before confirm_.forget(), so what was remembered goes on applying to the
    // session that is still open.
    if (!start_new_session(app_, error)) {
        screen_.line(error, style_.error);
        return;
    }
    confirm_.forget();
    screen_.line(front::trf("status.session", "session %s", app_.session.id), style_.dim);
}

void Commands::fork() {
    // Copied before the fork, because app_.session.id names the new session afterwards. It stays
    // empty when no session is open, and the message then leaves out the "forked from" part.
    std::string from = app_.agent.session ? app_.session.id : "";
    std::string error;
    // Unlike new_session() and resume(), nothing is forgotten in confirm_ here: the same
    // conversation goes on under another ID.
    if (!fork_session(app_, error)) {
        screen_.line(error, style_.error);
        return;
    }
    screen_.line(from.empty() ? front::trf("status.session", "session %s", app_.session.id)
                              : front::trf("repl.forked", "session %s, forked from %s", app_.session.id, from.c_str()),
                 style_.dim);
}

void Commands::sessions() {
    char cwd[512];
    if (app_.session_dir.empty() || !::getcwd(cwd, sizeof cwd)) {
        screen_.line(front::tr("repl.no_session_dir", "no sessions directory: set HOME or session_dir"), style_.error);
        return;
    }
    front::Buf out;
    tw_session_folder_history(app_.session_dir.c_str(), cwd, 20, out.get());
    say_lines(one_record_singular(std::string(out.view())));
}

void Commands::resume(const std::string &id) {
    if (id.empty()) {
        screen_.line(
            front::trf("repl.usage", "usage: %s", (std::string("/resume ") + front::tr(kId.key, kId.english)).c_str()),
            style_.error);
        return;
    }
    std::size_t loaded = 0;
    std::string error;
    // Everything after this depends on the session having been switched: the confirmations are
    // forgotten, the status line names the ID with the loaded count, and the recap is drawn from
    // app_.conv.
    if (!resume_session(app_, id, loaded, error)) {
        screen_.line(error, style_.error);
        return;
    }
    confirm_.forget();
    screen_.line(front::continuing_text(id, loaded), style_.dim);
    show_recent(screen_, style_, app_.conv);
}

// The shared switch behind /model and /exit. It sets up the agent's transport anew and records the
// choice in the configuration, which status() and model() read back. False means that the error is
// already on the screen and nothing was changed, so callers add no message of their own.
bool Commands::use_endpoint(const std::string &endpoint, const std::string &model, const std::string &key_env) {
    if (endpoint.empty()) {
        screen_.line(front::tr("repl.no_endpoint", "no endpoint configured"), style_.error);
        return false;
    }
    // A variable that is not named or not set leaves key null, and an empty string is passed in
    // its place below.
    const char *key = key_env.empty() ? nullptr : std::getenv(key_env.c_str());
    // The transport's counters have to be read before it is set up again, since status() adds
    // these sums to what the new one counts. With 5000 bytes sent before a switch and 700 after
    // it, /status shows 5700; read afterwards, the first 5000 would be missing.
    earlier_bytes_ += tw_openai_bytes_sent(&app_.agent.transport);
    long cached = 0, reasoning = 0;
    tw_openai_usage_details(&app_.agent.transport, &cached, &reasoning);
    earlier_cached_ += cached;
    earlier_reasoning_ += reasoning;
    tw_openai_transport(&app_.agent.transport, endpoint.c_str(), model.c_str(), key ? key : "", &app_.registry, 0);
    // model() passes this very field as the endpoint, but it arrives as a std::string made from
    // it, so snprintf does not copy a buffer onto itself.
    set_field(app_.cfg.endpoint, endpoint);
    set_field(app_.cfg.model, model);
    // An empty name marks the endpoint as the one in use. Left set, it would make model() go on
    // refusing and status() go on showing the old transport after /exit had switched away from it.
    app_.cfg.transport[0] = '\0';
    return true;
}

void Commands::model(const std::string &name) {
    if (name.empty()) {
        screen_.line(front::trf("repl.model_is", "model: %s", app_.cfg.model));
        return;
    }
    // A transport chosen by name does not take its model from the configuration, so changing
    // cfg.model would have no effect on it.
    if (app_.cfg.transport[0]) {
        screen_.line(
            front::trf("repl.model_by_transport", "the transport %s chooses its own model", app_.cfg.transport),
            style_.error);
        return;
    }
    if (use_endpoint(app_.cfg.endpoint, name, app_.cfg.api_key_env))
        screen_.line(front::trf("repl.model_set", "model %s from now on", name.c_str()), style_.dim);
}

void Commands::exit_to(const std::string &name) {
    const tw_config &cfg = app_.cfg;
    if (cfg.n_exits == 0) {
        screen_.line(front::tr("repl.no_exits",
                               "no exits configured (add exit = ID | endpoint=URL | model=NAME to the configuration)"),
                     style_.error);
        return;
    }
    // One loop serves both uses: without a name it prints each entry, with one it stops at the
    // first matching ID. The second bound keeps the index below TW_MAX_EXITS whatever n_exits
    // says.
    for (std::size_t i = 0; i < cfg.n_exits && i < TW_MAX_EXITS; ++i) {
        const tw_exit &e = cfg.exits[i];
        if (name.empty()) {
            screen_.line(front::trf("repl.exit_entry", "%s  %s  %s at %s", e.id, e.label, e.model, e.endpoint));
        } else if (name == e.id) {
            // e refers into app_.cfg, which use_endpoint() writes to, so the label for the message
            // is taken first.
            std::string label = e.label;
            if (use_endpoint(e.endpoint, e.model, e.key_env))
                screen_.line(front::trf("repl.exit_set", "now talking to %s (%s)", label.c_str(), app_.cfg.model),
                             style_.dim);
            // The exit was found, so this returns even when the switch failed; use_endpoint() has
            // given the reason, and "no such exit" would be wrong.
            return;
        }
    }
    // The loop also ends here after a plain listing, which is no error.
    if (!name.empty())
        screen_.line(front::trf("repl.no_such_exit", "no exit named '%s' (/exit lists them)", name.c_str()),
                     style_.error);
}

void Commands::theme(const std::string &name) {
    if (name.empty()) {
        const char *const *names = nullptr;
        std::size_t count = 0;
        tw_theme_list(&names, &count);
        // An empty setting stands for Delphinium, so the list still marks one palette as current.
        std::string current = app_.cfg.theme[0] ? app_.cfg.theme : "Delphinium";
        std::vector<std::string> words;
        for (std::size_t i = 0; i < count; ++i)
            words.push_back(current == names[i] ? style_.paint(style_.accent, names[i]) + "*" : names[i]);
        screen_.painted_words(words);
        return;
    }
    // Built aside and assigned only on success, so an unknown name leaves the screen in its
    // present colours.
    Style chosen;
    std::string error;
    if (!make_style(name.c_str(), chosen, error)) {
        screen_.line(error, style_.error);
        return;
    }
    style_ = chosen;
    set_field(app_.cfg.theme, name);
    // Drawn with the accent just assigned, so the confirmation itself shows the new palette.
    screen_.line(front::trf("repl.theme_set", "palette %s", name.c_str()), style_.accent);
}

void Commands::approval(const std::string &name) {
    if (!name.empty()) {
        std::optional<front::ApprovalMode> mode = front::approval_mode(name);
        if (!mode) {
            screen_.line(front::trf("repl.approval_unknown", "no approval mode '%s' (ask, edits, auto or plan)",
                                    name.c_str()),
                         style_.error);
            return;
        }
        // Set before the line below reads the mode back, so that line reports the mode now in
        // force, with or without an argument.
        app_.approval.set(app_, *mode);
    }
    screen_.line(front::trf("repl.approval", "approval: %s", front::approval_name(app_.approval.mode())),
                 style_.accent);
}

// Token, request and tool counts come from the agent and are used as they stand. Bytes sent and
// the cached and reasoning tokens come from the transport, which use_endpoint() replaces, so for
// these the sums kept in the earlier_ fields are added.
void Commands::status() {
    const tw_agent &a = app_.agent;
    std::string where = app_.cfg.transport[0] ? app_.cfg.transport : app_.cfg.endpoint;
    screen_.line(front::trf("repl.status.session", "session: %s", app_.agent.session ? app_.session.id : "-"));
    screen_.line(front::trf("repl.status.model", "model: %s at %s", app_.cfg.model, where.c_str()));
    screen_.line(front::instruction_summary(app_.instructions));
    screen_.line(front::trf("repl.status.requests", "requests: %s", std::to_string(a.requests).c_str()));
    screen_.line(front::trf("repl.status.tokens", "tokens: %s in, %s out", std::to_string(a.prompt_tokens).c_str(),
                            std::to_string(a.completion_tokens).c_str()));
    long cached = 0, reasoning = 0;
    tw_openai_usage_details(&app_.agent.transport, &cached, &reasoning);
    front::Usage used{a.prompt_tokens, a.completion_tokens, static_cast<std::size_t>(earlier_cached_ + cached),
                      static_cast<std::size_t>(earlier_reasoning_ + reasoning)};
    // "; 64 cached, 12 reasoning; cost 0.0012", or nothing to add.
    std::string note =
        front::usage_note(used, front::price_of(front::prices_path(app_.session_dir), app_.cfg.model));
    // Each part that usage_note() adds begins with "; ", so a note that is not empty has at least
    // these two characters to drop.
    if (!note.empty()) screen_.line(note.substr(2));
    screen_.line(front::trf("repl.status.tools", "tool calls: %s, denied: %s", std::to_string(a.tool_calls).c_str(),
                            std::to_string(a.denials).c_str()));
    screen_.line(front::trf("repl.approval", "approval: %s", front::approval_name(app_.approval.mode())));
    screen_.line(front::trf("repl.status.sandbox", "sandbox: %s", front::sandbox_summary(app_.sandbox_choice).c_str()));
    std::string estimate = std::to_string(a.bytes_sent);
    // With a transport chosen by name there is no count of request bodies to show, only the
    // agent's estimate from the conversation.
    if (app_.cfg.transport[0])
        screen_.line(front::trf("repl.status.bytes_uncounted",
                                "bytes sent: not counted by the transport %s (conversation estimate: %s)",
                                app_.cfg.transport, estimate.c_str()));
    else
        screen_.line(front::trf("repl.status.bytes", "bytes sent: %s in request bodies (conversation estimate: %s)",
                                std::to_string(earlier_bytes_ + tw_openai_bytes_sent(&app_.agent.transport)).c_str(),
                                estimate.c_str()));
    screen_.line(front::trf("repl.status.mcp", "MCP calls: %s", std::to_string(tw_mcpc_calls(app_.mcpc)).c_str()));
    // The host counts the compactions before requests and those of /compact.
    screen_.line(front::compactions_text(app_));
    // A snapshot can hold several lines, so it goes through say_lines(); status_line() joins the
    // same text into one.
    std::string widgets = widget_snapshot(app_.host);
    if (widgets.empty()) screen_.line(front::tr("repl.status.no_widgets", "widgets: none"));
    else say_lines(widgets);
}

void Commands::compact() {
    front::CompactionReport report = front::compact_now(app_);
    screen_.line(report.text, report.ok ? style_.dim : style_.error);
}

void Commands::mcp() {
    if (!app_.mcpc) {
        screen_.line(front::tr("mcp.none", "no MCP servers configured"));
        return;
    }
    // Registering again picks up tools that have become available since the last time. The
    // approval must then be laid over the registry again, so that the new tools fall under the
    // current mode too, and both come before the listing is made.
    if (tw_mcpc_register(app_.mcpc, &app_.registry) > 0) app_.approval.cover(app_.registry);
    front::Buf listing;
    tw_mcpc_describe(app_.mcpc, 1, listing.get());
    say_lines(std::string(listing.view()));
}

// Runs a name that run() did not know. A plugin command is tried before a script, and a script of
// the same name also serves as the fallback when the plugin command fails.
void Commands::extension(const std::string &name, const std::string &args) {
    front::Buf registered;
    tw_host_command_help(app_.host, registered.get());
    // The blanks make this a match of the whole word: "/sum" is not found in "/summary ". The one
    // put in front lets the first command in the text match as well.
    bool plugin = (" " + std::string(registered.view())).find(" /" + name + " ") != std::string::npos;
    std::string dir = commands_dir();
    bool script = !dir.empty() && tw_cmdscript_exists(dir.c_str(), name.c_str());
    if (plugin) {
        front::Buf out;
        int rc = tw_host_command(app_.host, name.c_str(), args.c_str(), out.get());
        // A plugin's failure is shown only when no script can take over. With a script present its
        // output is dropped and the script gets the same arguments.
        if (rc == 0 || !script) {
            say_lines(std::string(out.view()), rc == 0 ? "" : style_.error);
            return;
        }
    }
    if (!script) {
        screen_.line(
            front::trf("repl.unknown_command", "unknown command: /%s (/help lists the commands)", name.c_str()),
            style_.error);
        return;
    }
    front::Buf out, err;
    int rc = tw_cmdscript_run(dir.c_str(), name.c_str(), args.c_str(), out.get(), err.get());
    // Shown whatever the result, so the output of a script that failed halfway is not lost; the
    // error text follows it.
    say_lines(std::string(out.view()));
    if (rc != 0) screen_.line(std::string(err.view()), style_.error);
}

std::string Commands::status_line() const {
    const tw_agent &a = app_.agent;
    std::string widgets = widget_snapshot(app_.host);
    std::string line;
    // Trimmed first, so a newline at the end leaves no empty part. Widgets "a" and "b" on two
    // lines become "a | b", and the separator before the counts is added only when there is widget
    // text.
    for (char c : trimmed(widgets)) line += c == '\n' ? std::string(" | ") : std::string(1, c);
    if (!line.empty()) line += " | ";
    return line + front::trf("repl.statusline", "%s request(s), %s token(s), %s tool call(s), %s denied",
                             std::to_string(a.requests).c_str(),
                             std::to_string(a.prompt_tokens + a.completion_tokens).c_str(),
                             std::to_string(a.tool_calls).c_str(), std::to_string(a.denials).c_str());
}

} // namespace repl
