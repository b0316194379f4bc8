// Snapshots of a git work tree around a run command, so what the command
// changed can be kept in the undo journal: the tracked and the untracked,
// not ignored files go into a private shadow repository in the journal's
// folder, through the git program with its own GIT_DIR and index. The
// user's own repository is only read (ls-files), never written.
#pragma once

#include <optional>
#include <string>

#include "tarnwick.h"

namespace tw {

struct RunSnapshot {
    std::string top;  // the work tree's top folder
    std::string tree; // the shadow's tree of it before the command
};

// Takes the snapshot before a command, when a journal is active. Without
// git or outside a work tree, says once per session in a note (kept for
// record_run_changes) that run changes cannot be undone.
std::optional<RunSnapshot> snapshot_before_run(std::string &note);

// After the command: keeps every file it changed in the journal, and
// appends note and the notes on what could not be kept to out.
void record_run_changes(const std::optional<RunSnapshot> &before, const std::string &note, tw_buf *out);

} // namespace tw
