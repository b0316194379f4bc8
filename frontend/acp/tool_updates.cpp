// session/update notifications from the agent's callbacks. They run on the
// turn's thread; the channel keeps their lines whole.
#include "tool_updates.hpp"

#include <cstring>

#include "platform/json.hpp"
#include "platform/json_text.hpp"

namespace front::acp {
namespace {

// Turns the agent's callbacks into session/update notifications. attach registers the static
// callbacks with this object as their context, so it has to outlive the turns run with those
// options. on_tool records a call in call_ and on_observation closes that same record, which means
// an observation is credited to the latest call begun.
constexpr int kAnswer = 1;
constexpr int kReasoning = 3;

// The arguments as the editor's raw input: the object when they are one,
// else the plain text.
std::string raw_input(const std::string &arguments) {
    // Only an object is passed on as JSON: {"path":"a"} stays an object, while ls -l, an array or
    // a bare number becomes a quoted string.
    tw::JsonTree root(mcp_parse(arguments.c_str()));
    if (root && root->kind == MCP_OBJECT) return tw::json_text(root.get());
    return tw::json_string(arguments.c_str());
}

std::string text_content(const std::string &text) {
    return "{\"type\":\"content\",\"content\":{\"type\":\"text\",\"text\":" + tw::json_string(text.c_str()) + "}}";
}

} // namespace

void ToolUpdates::attach(tw_agent_opts &opts) {
    opts.on_delta = on_delta;
    opts.on_delta_ctx = this;
    opts.on_tool = on_tool;
    opts.on_tool_ctx = this;
    opts.on_observation = on_observation;
    opts.on_observation_ctx = this;
    // The pointer is kept, not the value, so a flag raised in mid-turn is seen when the call ends.
    // opts.cancel must be set before attach.
    cancel_ = opts.cancel;
}

// members is spliced in unescaped between braces, so callers pass finished "name":value pairs
// without braces of their own.
void ToolUpdates::update(const std::string &members) {
    channel_.notify("session/update", "{\"sessionId\":" + tw::json_string(session_id_.c_str()) +
                                          ",\"update\":{" + members + "}}");
}

void ToolUpdates::status(const char *status) {
    update("\"sessionUpdate\":\"tool_call_update\",\"toolCallId\":" + tw::json_string(call_.id.c_str()) +
           ",\"status\":\"" + status + "\"");
}

// kind goes in unescaped because view_tool takes it from its fixed tables or "other"; the other
// values come from the model and are escaped or re-serialised.
std::string ToolUpdates::call_fields() const {
    std::string fields = "\"toolCallId\":" + tw::json_string(call_.id.c_str()) +
                         ",\"title\":" + tw::json_string(call_.view.title.c_str()) + ",\"kind\":\"" +
                         call_.view.kind + "\",\"rawInput\":" + raw_input(call_.arguments);
    if (!call_.view.path.empty())
        fields += ",\"locations\":[{\"path\":" + tw::json_string(files_.absolute(call_.view.path).c_str()) + "}]";
    return fields;
}

void ToolUpdates::on_delta(void *ctx, int kind, const char *text) {
    auto *self = static_cast<ToolUpdates *>(ctx);
    // The name of a tool call being streamed waits for the call itself.
    const char *which = kind == kAnswer ? "agent_message_chunk" : kind == kReasoning ? "agent_thought_chunk" : nullptr;
    if (!which || !text) return;
    self->update(std::string("\"sessionUpdate\":\"") + which +
                 "\",\"content\":{\"type\":\"text\",\"text\":" + tw::json_string(text) + "}");
}

void ToolUpdates::on_tool(void *ctx, const char *tool, const char *arguments) {
    auto *self = static_cast<ToolUpdates *>(ctx);
    CurrentCall &call = self->call_;
    // Incremented first, so the first call is "call-1".
    call.id = "call-" + std::to_string(++self->calls_);
    call.tool = tool ? tool : "";
    call.arguments = arguments ? arguments : "";
    call.view = view_tool(tool, arguments);
    // Cleared for every call, or a diff could show the text of an earlier call's file.
    self->old_text_.reset();
    if (call.view.changes_file && !call.view.path.empty()) {
        std::string ignored;
        // Read before the tool changes the file; finished needs this text for the diff.
        self->old_text_ = self->files_.read(call.view.path, ignored);
    }
    self->update("\"sessionUpdate\":\"tool_call\"," + self->call_fields() + ",\"status\":\"pending\"");
    // A tool that asks first is running only once allowed.
    const tw_tool *found = tw_registry_find(&self->registry_, call.tool.c_str());
    if (found && found->flags == 0) self->status("in_progress");
}

void ToolUpdates::on_observation(void *ctx, const char *, const char *observation) {
    static_cast<ToolUpdates *>(ctx)->finished(observation ? observation : "");
}

void ToolUpdates::finished(const std::string &observation) {
    // Refusals such as "error: plan mode: ..." count as failed by their prefix. An empty
    // observation is completed unless the turn was cancelled.
    const bool failed = observation.compare(0, 5, "error") == 0 || (cancel_ && *cancel_);
    std::string content = text_content(observation);
    if (!failed && call_.view.changes_file && !call_.view.path.empty()) {
        std::string ignored;
        // The file is read back so the diff holds its whole text. If that fails, the update still
        // goes out with the observation alone.
        if (auto now = files_.read(call_.view.path, ignored))
            content += ",{\"type\":\"diff\",\"path\":" + tw::json_string(files_.absolute(call_.view.path).c_str()) +
                       ",\"oldText\":" + (old_text_ ? tw::json_string(old_text_->c_str()) : "null") +
                       ",\"newText\":" + tw::json_string(now->c_str()) + "}";
    }
    update("\"sessionUpdate\":\"tool_call_update\",\"toolCallId\":" + tw::json_string(call_.id.c_str()) +
           ",\"status\":\"" + (failed ? "failed" : "completed") + "\",\"content\":[" + content + "]");
}

} // namespace front::acp
