// The undo journal: what write, edit and run changed, each file's content
// before and after, kept per turn in the session's folder so that a turn
// can be taken back. One journal is the process's at a time.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick.h"

namespace tw {

// Where a content is kept: the name of a blob in the journal's folder, or
// one of these marks. A blob's name may end in a mode suffix, where the mode
// is known (run's snapshots know it; write and edit keep the file's own).
inline constexpr const char *absent_mark = "-";   // no file was there
inline constexpr const char *not_kept_mark = "!"; // too big, unreadable or the journal was full
inline constexpr std::string_view executable_suffix = "+x";
inline constexpr std::string_view plain_suffix = "+f";

// Whether the kept file was executable; none when that is not known.
std::optional<bool> kept_executable(std::string_view where);

// One file's change in one turn, its path absolute.
struct Change {
    std::size_t turn = 0;
    std::string path;
    std::string before;
    std::string after;
};

class Journal {
  public:
    // dir is the journal's own folder; it exists (mode 0700).
    explicit Journal(std::string dir);

    const std::string &dir() const noexcept { return dir_; }
    // Changes from now on belong to a new turn (given a number once the
    // first of them is kept).
    void next_turn() noexcept { turn_ = 0; }
    // Keeps content (none: the file was absent) and returns where; the
    // not-kept mark, with a note naming path in out, when it is over the
    // limit for one file or the journal is full.
    std::string keep(const std::optional<std::string> &content, const std::string &path, tw_buf *out);
    // Adds one change to the current turn.
    void add(const std::string &path, const std::string &before, const std::string &after);
    // The changes of the turns not undone, oldest first.
    std::vector<Change> changes() const;
    void mark_undone(std::size_t turn);
    // The kept content into text (none for the absent mark); false when it
    // was not kept or its blob is gone.
    bool content(const std::string &where, std::optional<std::string> &text) const;

    // Said once per session: that run changes cannot be undone here.
    bool run_note_given = false;
    std::mutex mutex;

  private:
    std::size_t last_turn() const;
    void append_line(const std::string &line);

    std::string dir_;
    std::size_t turn_ = 0;
    std::size_t kept_bytes_ = 0;
};

// The largest content kept for one file, and for a whole session.
inline constexpr std::size_t journal_file_limit = 4194304;
inline constexpr std::size_t journal_total_limit = 268435456;

// The process's journal, null when changes are not kept; set by tw_undo_open.
Journal *active_journal() noexcept;
void set_active_journal(Journal *journal) noexcept;

// A file's whole content: none when nothing is there; false when it cannot
// be read or is larger than journal_file_limit.
bool read_content(const std::string &path, std::optional<std::string> &content);

// The path made absolute against the working directory.
std::string absolute_path(const char *path);

// What write and edit keep before they change a file.
struct FileBefore {
    std::string path;
    std::string before;
    std::string note; // why it was not kept, for the tool's output
};

// Keeps what path holds now, when a journal is active.
std::optional<FileBefore> journal_before(const char *path);
// Adds the change with what the file holds now, and appends to out the
// notes on what could not be kept.
void journal_after(const std::optional<FileBefore> &kept, tw_buf *out);

} // namespace tw
