// Approval modes over the registry: a mode that lets a tool run without
// asking clears its flags, one that refuses it puts a refusal in its place;
// either keeps the record to put back when the mode changes.
#include "approval.hpp"

#include <cstring>

#include "startup.hpp"

namespace front {
namespace {

const struct {
    const char *name;
    ApprovalMode mode;
} kModes[] = {{"ask", ApprovalMode::Ask},
              {"edits", ApprovalMode::Edits},
              {"auto", ApprovalMode::Auto},
              {"plan", ApprovalMode::Plan}};

int refuse_in_plan_mode(const char *, tw_buf *out, void *) {
    return tw_buf_puts(out, "error: plan mode: describe the change instead");
}

bool file_tool(const char *name) { return std::strcmp(name, "write") == 0 || std::strcmp(name, "edit") == 0; }

} // namespace

std::optional<ApprovalMode> approval_mode(std::string_view name) {
    for (const auto &m : kModes)
        if (name == m.name) return m.mode;
    return std::nullopt;
}

const char *approval_name(ApprovalMode mode) {
    for (const auto &m : kModes)
        if (m.mode == mode) return m.name;
    return "ask";
}

void Approval::set(App &app, ApprovalMode mode) {
    restore(app.registry);
    mode_ = mode;
    const bool autonomous = mode == ApprovalMode::Auto;
    app.opts.autonomous = autonomous;
    // Delegates are started with --autonomous only while this holds.
    app.cfg.autonomous = autonomous ? 1 : 0;
    tw_sandbox_set_strict(app.sandbox, autonomous);
    cover(app.registry);
}

void Approval::cover(tw_registry &registry) {
    for (size_t i = 0; i < registry.count; ++i) {
        tw_tool &tool = registry.tools[i];
        if (tool.flags == 0) continue;
        if (mode_ == ApprovalMode::Plan) {
            set_aside_.push_back(tool);
            tool.handler = refuse_in_plan_mode;
            tool.user_data = nullptr;
            tool.flags = 0;
        } else if (mode_ == ApprovalMode::Edits && file_tool(tool.name)) {
            set_aside_.push_back(tool);
            tool.flags = 0;
        }
    }
}

void Approval::restore(tw_registry &registry) {
    for (const tw_tool &original : set_aside_)
        if (tw_tool *tool = tw_registry_find(&registry, original.name)) *tool = original;
    set_aside_.clear();
}

} // namespace front
