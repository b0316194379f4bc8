// Files through the editor: when it offers fs/read_text_file and
// fs/write_text_file, the read, write and edit tools use them, so the agent
// sees unsaved buffers and its changes land in the editor (which saves them
// or shows them as its own edits). What the editor does not offer is done
// on the disk as before.
#pragma once

#include <optional>
#include <string>

#include "channel.hpp"
#include "tarnwick.h"

namespace front::acp {

class EditorFiles {
  public:
    explicit EditorFiles(Channel &channel) : channel_(channel) {}

    // What the editor offered in its initialize request.
    void offer(bool reads, bool writes);

    // The session on whose behalf the requests of the running turn go, and
    // its cancel flag, which abandons a request the editor leaves unanswered.
    void serve(const std::string &session_id, const std::string &cwd, const int *cancel);

    // The whole text of path (relative to the session's folder); nullopt
    // with a one-line reason in error.
    std::optional<std::string> read(const std::string &path, std::string &error);
    // Replaces the file with content; false with a reason in error.
    bool write(const std::string &path, const std::string &content, std::string &error);

    // path against the session's folder, as the editor wants every path.
    std::string absolute(const std::string &path) const;

    // Puts the editor's read, write and edit in place of the built-in ones.
    void install(tw_registry &registry);

  private:
    std::optional<Answer> ask(const std::string &method, const std::string &params, std::string &error);

    Channel &channel_;
    bool reads_ = false;
    bool writes_ = false;
    std::string session_id_, cwd_;
    const int *cancel_ = nullptr;
};

} // namespace front::acp
