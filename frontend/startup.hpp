// Start-up of the tarnwick executable: configuration, tools, host and
// plugins, run log and session, transport and agent, in that order, all on
// the one thread before any other thread exists.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "approval.hpp"
#include "compaction.hpp"
#include "options.hpp"
#include "sandbox_mode.hpp"
#include "platform/owned_buf.hpp"
#include "project_instructions.hpp"
#include "tarnwick.h"

namespace front {

// Everything one run of the program sets up. The configuration lives as
// long as the registry (delegation keeps a pointer to it); the destructor
// frees the host (joining widget threads), the registry and the conversation.
struct App {
    tw_config cfg{};
    tw_registry registry{};
    tw_host *host = nullptr;
    tw_mcpc *mcpc = nullptr; // the MCP servers, NULL when none is used
    SandboxChoice sandbox_choice;
    CompactionChoice compaction;
    tw_sandbox *sandbox = nullptr; // the run tool's, attached to the registry
    Approval approval;
    std::string session_dir; // empty when no transcript is kept
    std::string config_path; // the configuration file read, empty when none was
    std::vector<InstructionFile> instructions; // the AGENTS.md files in the system message
    tw_session session{};
    tw_undo *undo = nullptr; // the session's undo journal, NULL without one
    std::string undone;      // what /undo restored, told to the model with the next input
    tw_conv conv{};
    tw_agent_opts opts{};
    tw_agent agent{};

    App() = default;
    App(const App &) = delete;
    App &operator=(const App &) = delete;
    ~App();
};

// A tw_buf freed on every way out.
using Buf = tw::OwnedBuf;

// The configuration as start() reads it: defaults, file and drop-ins,
// environment, command line. False after a status line.
bool read_config(const Options &options, tw_config &cfg);

// The configured system prompt, expanded for the model, without the
// project's instructions.
std::string system_prompt(const tw_config &cfg);

// The sessions directory: session_dir with a leading "~" meaning HOME, by
// default ~/.tarnwick. Empty when HOME is needed and unset.
std::string sessions_dir(const tw_config &cfg);

// Opens the undo journal beside app.session's transcript, in place of the
// one held, so /undo and --undo can take back what the tools change; a
// status line when it cannot be made.
void open_undo_journal(App &app);

// Sets everything up for the options. nullptr after a status line
// ("tarnwick: ...") on standard error saying what went wrong or what to set.
std::unique_ptr<App> start(const Options &options);

// Writes one status line "tarnwick: TEXT" to standard error. TEXT often
// quotes a server or a model, so its control bytes (line feeds too) are made
// visible.
void status(const std::string &text);

} // namespace front
