// A session's turn as the editor sees it: session/update notifications for
// the streamed answer and reasoning, and for each tool call from its start
// (pending) through running to completed or failed, with its output and,
// for write and edit, the diff of the file.
#pragma once

#include <optional>
#include <string>

#include "channel.hpp"
#include "editor_files.hpp"
#include "tarnwick.h"
#include "tool_view.hpp"

namespace front::acp {

// The tool call in progress, for the permission request that may follow.
struct CurrentCall {
    std::string id; // "call-N", unique within the session
    std::string tool, arguments;
    ToolView view;
};

class ToolUpdates {
  public:
    ToolUpdates(Channel &channel, EditorFiles &files, const tw_registry &registry, std::string session_id)
        : channel_(channel), files_(files), registry_(registry), session_id_(std::move(session_id)) {}

    // Points the options' delta, tool and observation callbacks here; a
    // call that ends while the options' cancel flag is up has failed.
    void attach(tw_agent_opts &opts);

    // One session/update of this session with the update's members.
    void update(const std::string &members);
    // A tool_call_update of the current call to status.
    void status(const char *status);

    const CurrentCall &current() const { return call_; }
    // The call's fields an editor shows (id, title, kind, locations, input).
    std::string call_fields() const;

  private:
    static void on_delta(void *ctx, int kind, const char *text);
    static void on_tool(void *ctx, const char *tool, const char *arguments);
    static void on_observation(void *ctx, const char *tool, const char *observation);
    void finished(const std::string &observation);

    Channel &channel_;
    EditorFiles &files_;
    const tw_registry &registry_;
    std::string session_id_;
    unsigned long calls_ = 0;
    CurrentCall call_;
    std::optional<std::string> old_text_; // a changed file as it was before, when it existed
    const int *cancel_ = nullptr;
};

} // namespace front::acp
