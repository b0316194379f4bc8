// How far the agent goes without asking: ask (every change is asked about),
// edits (the file tools run, commands ask), auto (nothing is asked, as with
// --autonomous) and plan (only the tools that change nothing run). Built on
// what the agent already knows: autonomy, the confirm callback's question,
// and tool records set aside while a mode changes them, as a delegate's
// refusals are.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick.h"

namespace front {

enum class ApprovalMode { Ask, Edits, Auto, Plan };

// The mode of a name ("ask", "edits", "auto", "plan"); nullopt for another.
std::optional<ApprovalMode> approval_mode(std::string_view name);
const char *approval_name(ApprovalMode mode);

struct App;

class Approval {
  public:
    ApprovalMode mode() const { return mode_; }
    // Puts app under mode: autonomy for the agent and its delegates, the
    // sandbox's refusal without Landlock, the tools that run without asking
    // or are refused.
    void set(App &app, ApprovalMode mode);
    // Brings the tools added since (an MCP server's) under the mode.
    void cover(tw_registry &registry);

  private:
    void restore(tw_registry &registry);

    ApprovalMode mode_ = ApprovalMode::Ask;
    std::vector<tw_tool> set_aside_; // the records the mode replaced, to put back
};

} // namespace front
