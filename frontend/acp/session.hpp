// One editor session: its own conversation (the system message first), its
// own transcript in the sessions directory, its working directory, approval
// mode and tool calls, over the tools, host and transport every session of
// the process shares.
#pragma once

#include <atomic>
#include <string>

#include "permissions.hpp"
#include "startup.hpp"
#include "tool_updates.hpp"

namespace front::acp {

class Session {
  public:
    // A session named id in cwd (the working directory by now), in mode.
    // Its transcript is opened (or re-opened) when app keeps transcripts;
    // the conversation starts with the system prompt and, with
    // instructions, the AGENTS.md files that apply in cwd.
    Session(App &app, Channel &channel, EditorFiles &files, std::string id, std::string cwd, ApprovalMode mode,
            bool instructions);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    const std::string &id() const { return id_; }
    const std::string &cwd() const { return cwd_; }
    tw_conv &conv() { return conv_; }
    tw_agent &agent() { return agent_; }
    Permissions &permissions() { return permissions_; }
    ToolUpdates &updates() { return updates_; }
    // Set by session/cancel while no turn of the session runs yet.
    std::atomic<bool> cancel_queued{false};

  private:
    std::string id_, cwd_;
    tw_session session_{};
    tw_conv conv_{};
    tw_agent_opts opts_{};
    tw_agent agent_{};
    ToolUpdates updates_;
    Permissions permissions_;
};

} // namespace front::acp
