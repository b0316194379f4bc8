// Start-up of the tarnwick executable, step by step: the configuration (file,
// environment, command line), the tool registry, the host with its plugins,
// the run log and session with the system message, the transport, the agent.
#include "startup.hpp"
#include "delegate_rights.hpp"
#include "interrupts.hpp"
#include "mcp_servers.hpp"
#include "one_line.hpp"
#include "own_plugins.hpp"
#include "session_choice.hpp"
#include "settings_check.hpp"
#include "translate.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/visible.hpp"

namespace front {
namespace {

constexpr unsigned long kDefaultSteps = 8;
constexpr size_t kPromptSize = 8192;
constexpr size_t kToolArgumentChars = 200;

bool exists(const char *path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

template <size_t N>
void set_field(char (&field)[N], const std::string &value) {
    std::snprintf(field, N, "%s", value.c_str());
}

// Step 1: defaults, then the file and its drop-ins, then the delegates found
// in the environment, then the command line on top.
// config_read is the file read, for saying where a setting came from.
bool load_config(const Options &o, tw_config &cfg, std::string &config_read) {
    tw_config_init(&cfg);
    if (!o.no_config) {
        char path[1024] = "";
        bool explicit_path = o.config_path.has_value();
        if (explicit_path) set_field(path, *o.config_path);
        bool have_path = explicit_path || tw_config_path(path, sizeof path) == 0;
        // Without a file the built-in defaults apply; a file named on the
        // command line must exist.
        if (have_path && (explicit_path || exists(path))) {
            Buf err;
            if (tw_config_load(&cfg, path, err.get()) != 0) {
                status(std::string(err.view()));
                return false;
            }
            config_read = path;
        }
    }
    tw_config_scan_env(&cfg);
    if (o.endpoint) set_field(cfg.endpoint, *o.endpoint);
    if (o.model) set_field(cfg.model, *o.model);
    if (o.api_key_env) set_field(cfg.api_key_env, *o.api_key_env);
    if (o.transport) set_field(cfg.transport, *o.transport);
    if (o.locale) set_field(cfg.locale, *o.locale);
    for (const auto &plugin : o.plugins) {
        if (cfg.n_plugins >= TW_MAX_PLUGINS) {
            status(trf("status.too_many_plugins", "more than 8 plugins; '%s' is not loaded", plugin.c_str()));
            continue;
        }
        set_field(cfg.plugins[cfg.n_plugins++], plugin);
    }
    if (o.max_bytes) cfg.max_bytes = *o.max_bytes;
    if (o.steps) cfg.steps = *o.steps;
    if (o.autonomous) cfg.autonomous = 1;
    if (!o.serves_tools_only() && !o.list_themes && !o.list_mcp && !o.undo && !cfg.endpoint[0] && !cfg.transport[0]) {
        status(tr("status.nothing_to_talk_to",
                  "nothing to talk to: set endpoint and model (or transport) in the configuration, "
                  "or pass --endpoint URL --model NAME or --transport NAME"));
        return false;
    }
    return check_settings(o, cfg, config_read);
}

// The approval mode: --approval, else auto when autonomy is set (by
// --autonomous or the configuration), else ask.
bool choose_approval(const Options &o, const tw_config &cfg, ApprovalMode &mode) {
    mode = cfg.autonomous == 1 ? ApprovalMode::Auto : ApprovalMode::Ask;
    if (!o.approval) return true;
    std::optional<ApprovalMode> chosen = approval_mode(*o.approval);
    if (!chosen) {
        status(trf("status.approval_mode", "--approval: no approval mode '%s' (ask, edits, auto or plan)",
                   o.approval->c_str()));
        return false;
    }
    if (o.autonomous && *chosen != ApprovalMode::Auto) {
        status(trf("status.approval_autonomous", "--autonomous means --approval auto, not --approval %s",
                   o.approval->c_str()));
        return false;
    }
    mode = *chosen;
    return true;
}

// Step 2: the built-in tools and the library's own. The folder history
// needs the sessions directory, so it is left out without one.
bool register_tools(App &app) {
    if (tw_builtin_register(&app.registry) != 0 ||
        tw_delegate_register(&app.registry, &app.cfg) != 0 ||
        (!app.session_dir.empty() && tw_folder_register(&app.registry, app.session_dir.c_str()) != 0) ||
        tw_skills_register(&app.registry, &app.cfg) != 0 || tw_memory_register(&app.registry, &app.cfg) != 0) {
        status(tr("status.out_of_memory_tools", "out of memory while registering tools"));
        return false;
    }
    return true;
}

// Step 3: the host, every configured plugin, then the compactor. A plugin
// that fails is reported and left out.
bool load_plugins(App &app) {
    // Context A is the operator's cancel flag, raised on Ctrl-C: plugins
    // whose transfers take long watch it as the library's own transport does.
    app.host = tw_host_new(&app.registry, cancel_flag(), nullptr);
    if (!app.host) {
        status(tr("status.out_of_memory", "out of memory"));
        return false;
    }
    tw_host_set_config(app.host, &app.cfg);
    for (size_t i = 0; i < app.cfg.n_plugins && i < TW_MAX_PLUGINS; ++i) {
        Buf err;
        if (tw_plugin_load(app.host, app.cfg.plugins[i], err.get()) != 0) status(std::string(err.view()));
    }
    load_compactor(app.compaction, app);
    return true;
}

// Step 4: the run log and the transcript (both under the sessions
// directory), and the system message first in the conversation, with the
// AGENTS.md files that apply here. Serving tools needs no system message.
bool open_session(App &app, const Options &options) {
    bool resumed = false;
    if (app.session_dir.empty()) {
        status(tr("status.no_transcript", "no transcript kept: set HOME or session_dir"));
    } else {
        std::string id = new_session_id(app.session_dir);
        // --continue and --resume re-open an earlier session instead.
        if (!session_to_continue(app.session_dir, options, id, resumed)) return false;
        tw_log_open(app.session_dir.c_str(), id.c_str());
        Buf err;
        if (tw_session_open(&app.session, app.session_dir.c_str(), id.c_str(), err.get()) == 0) {
            app.agent.session = &app.session;
            // Serving tools, the client keeps its own account of changes;
            // a delegate changes nothing.
            if (!options.serves_tools_only() && !options.as_delegate) open_undo_journal(app);
        } else
            status(trf("status.no_transcript_because", "%s (no transcript kept)", err.c_str()));
    }
    std::string prompt = system_prompt(app.cfg);
    if (!options.no_project_instructions && !options.serves_tools_only()) {
        app.instructions = read_instructions();
        prompt += instruction_sections(app.instructions);
    }
    if (tw_conv_push(&app.conv, "system", nullptr, prompt.c_str()) != 0) {
        status(tr("status.out_of_memory", "out of memory"));
        return false;
    }
    if (resumed && app.agent.session) restore_conversation(app);
    return true;
}

// Step 5: a plugin's named transport, or the curl transport for the endpoint.
bool choose_transport(App &app, const Options &options) {
    if (app.cfg.transport[0]) {
        const tw_transport *t = own_transport(app.host, app.cfg.transport);
        if (!t) {
            std::string where =
                setting_origin(app.config_path, "transport", options.transport.has_value(), "--transport").where;
            status(trf("status.no_transport",
                       "transport (%s): no transport named '%s' (none of the plugins in %s provides it; "
                       "load the one that does with --plugin PATH)",
                       where.c_str(), app.cfg.transport, own_plugin_dir().c_str()));
            return false;
        }
        app.agent.transport = *t;
        return true;
    }
    const char *key = app.cfg.api_key_env[0] ? std::getenv(app.cfg.api_key_env) : nullptr;
    tw_openai_transport(&app.agent.transport, app.cfg.endpoint, app.cfg.model, key ? key : "",
                        &app.registry, 0);
    return true;
}

void tell_tool(void *, const char *tool, const char *arguments) {
    std::string args = one_line(arguments ? arguments : "", kToolArgumentChars);
    status(trf("status.tool", "tool %s %s", tool ? tool : "", args.c_str()));
}

// Step 6: the agent record over everything above.
void make_agent(App &app) {
    app.opts.steps = app.cfg.steps ? app.cfg.steps : kDefaultSteps;
    app.opts.max_bytes = app.cfg.max_bytes;
    app.opts.autonomous = app.cfg.autonomous == 1;
    app.opts.cancel = cancel_flag();
    app.opts.on_tool = tell_tool;
    app.agent.registry = &app.registry;
    app.agent.host = app.host;
    app.agent.opts = &app.opts;
    app.agent.conv = &app.conv;
}

} // namespace

void status(const std::string &text) {
    std::fprintf(stderr, "tarnwick: %s\n", tw::visible(text, tw::LineFeeds::Show).c_str());
}

bool read_config(const Options &options, tw_config &cfg) {
    std::string config_read;
    return load_config(options, cfg, config_read);
}

std::string system_prompt(const tw_config &cfg) {
    std::string prompt(kPromptSize, '\0');
    tw_prompt_expand(cfg.system_prompt, prompt.data(), prompt.size(), cfg.model);
    prompt.resize(std::string_view(prompt.c_str()).size());
    return prompt;
}

void open_undo_journal(App &app) {
    Buf err;
    tw_undo_free(app.undo);
    app.undo = tw_undo_open(app.session.dir, app.session.id, err.get());
    if (!app.undo) status(std::string(err.view()));
}

std::string sessions_dir(const tw_config &cfg) {
    std::string dir = cfg.session_dir[0] ? cfg.session_dir : "~/.tarnwick";
    if (dir == "~" || dir.rfind("~/", 0) == 0) {
        const char *home = std::getenv("HOME");
        if (!home || !*home) return "";
        dir = home + dir.substr(1);
    }
    return dir;
}

App::~App() {
    tw_undo_free(undo);
    tw_host_free(host);
    tw_mcpc_free(mcpc);
    tw_registry_free(&registry);
    tw_sandbox_free(sandbox);
    tw_conv_free(&conv);
}

std::unique_ptr<App> start(const Options &options) {
    auto app = std::make_unique<App>();
    ApprovalMode approval = ApprovalMode::Ask;
    if (!load_config(options, app->cfg, app->config_path) || !choose_approval(options, app->cfg, approval) ||
        !choose_sandbox(options, app->sandbox_choice) || !choose_compaction(options, app->compaction))
        return nullptr;
    app->session_dir = sessions_dir(app->cfg);
    if (!register_tools(*app) || !load_plugins(*app)) return nullptr;
    if (options.as_delegate) refuse_changes(app->registry);
    if (!open_session(*app, options)) return nullptr;
    // Commands may write in this session's own folder, not in the sessions
    // directory, whose configuration and command scripts run unconfined.
    const char *session_folder = tw_log_dir();
    app->sandbox = confine_commands(app->sandbox_choice, app->registry, session_folder ? session_folder : "",
                                    approval == ApprovalMode::Auto);
    if (!app->sandbox || (!options.serves_tools_only() && !choose_transport(*app, options))) return nullptr;
    // The servers' standard error goes to the run log's folder, open by now.
    // Serving over MCP passes their tools on only when asked to.
    if (!options.serves_tools_only() || options.mcp_proxy) {
        bool ok = true;
        app->mcpc = open_mcp(options, app->session_dir, ok);
        if (!ok) return nullptr;
        // A task and a served table wait for the servers; the prompt does not.
        take_mcp_tools(app->mcpc, &app->registry,
                       options.prompt || options.serves_tools_only() || !::isatty(STDIN_FILENO));
        tw_mcpc_set_cancel(app->mcpc, cancel_flag());
    }
    make_agent(*app);
    if (!options.serves_tools_only()) offer_agent_transport(*app);
    app->approval.set(*app, approval);
    watch_interrupts();
    return app;
}

} // namespace front
