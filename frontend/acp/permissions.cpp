// The confirm callback of an editor's session. It runs on the turn's thread
// and waits there for the editor's choice; a cancelled turn stops waiting.
#include "permissions.hpp"

#include <cstring>

#include "platform/json_text.hpp"
#include "translate.hpp"

namespace front::acp {
namespace {

const struct {
    const char *kind; // also the option's id
    const char *key;
    const char *english;
} kOptions[] = {{"allow_once", "acp.allow_once", "Allow once"},
                {"allow_always", "acp.allow_always", "Always allow"},
                {"reject_once", "acp.reject_once", "Reject"},
                {"reject_always", "acp.reject_always", "Always reject"}};

bool file_tool(const std::string &tool) { return tool == "write" || tool == "edit"; }

std::string options_json() {
    std::string list;
    for (const auto &o : kOptions)
        list += std::string(list.empty() ? "" : ",") + "{\"optionId\":\"" + o.kind + "\",\"name\":" +
                tw::json_string(tr(o.key, o.english)) + ",\"kind\":\"" + o.kind + "\"}";
    return "[" + list + "]";
}

} // namespace

void Permissions::attach(tw_agent_opts &opts) {
    opts.autonomous = 0;
    opts.confirm = confirm;
    opts.confirm_ctx = this;
    cancel_ = opts.cancel;
}

int Permissions::confirm(void *ctx, const char *tool, int, const char *) {
    auto *self = static_cast<Permissions *>(ctx);
    const std::string name = tool ? tool : "";
    bool allowed = false;
    switch (self->mode_.load()) {
    case ApprovalMode::Auto: allowed = true; break;
    case ApprovalMode::Plan: allowed = false; break;
    case ApprovalMode::Edits:
        allowed = file_tool(name) || self->ask_editor(name);
        break;
    case ApprovalMode::Ask: allowed = self->ask_editor(name); break;
    }
    // A refusal is told with the call's observation, as its failure.
    if (allowed) self->updates_.status("in_progress");
    return allowed ? 1 : 0;
}

bool Permissions::ask_editor(const std::string &tool) {
    auto remembered = always_.find(tool);
    if (remembered != always_.end()) return remembered->second;
    auto answer = channel_.call("session/request_permission",
                                "{\"sessionId\":" + tw::json_string(session_id_.c_str()) + ",\"toolCall\":{" +
                                    updates_.call_fields() + ",\"status\":\"pending\"},\"options\":" +
                                    options_json() + "}",
                                cancel_);
    if (!answer || !answer->result) return false;
    const mcp_json *outcome = mcp_arg(answer->result, "outcome");
    const char *chosen = mcp_arg_string(outcome, "optionId");
    const char *kind = mcp_arg_string(outcome, "outcome");
    if (!chosen || !kind || std::strcmp(kind, "selected") != 0) return false;
    const bool allow = std::strncmp(chosen, "allow", 5) == 0;
    if (std::strstr(chosen, "always")) always_[tool] = allow;
    return allow;
}

} // namespace front::acp
