// Asking the editor before a tool that changes things: session/request_permission
// with allow once, allow always, reject once and reject always. The session's
// approval mode answers first where it decides (auto allows everything, edits
// the file tools, plan refuses every change); "always" is remembered per tool
// for the rest of the session.
#pragma once

#include <atomic>
#include <map>
#include <string>

#include "approval.hpp"
#include "tool_updates.hpp"

namespace front::acp {

class Permissions {
  public:
    Permissions(Channel &channel, ToolUpdates &updates, std::string session_id, ApprovalMode mode)
        : channel_(channel), updates_(updates), session_id_(std::move(session_id)), mode_(mode) {}

    // Points the options' confirm callback here; the library asks only
    // while the options are not autonomous.
    void attach(tw_agent_opts &opts);

    // The mode may change from the reading thread while a turn runs.
    void set_mode(ApprovalMode mode) { mode_ = mode; }
    ApprovalMode mode() const { return mode_; }

  private:
    static int confirm(void *ctx, const char *tool, int flags, const char *arguments);
    bool ask_editor(const std::string &tool);

    Channel &channel_;
    ToolUpdates &updates_;
    std::string session_id_;
    std::atomic<ApprovalMode> mode_;
    const int *cancel_ = nullptr;
    std::map<std::string, bool> always_; // tool name: allowed for good, or refused for good
};

} // namespace front::acp
