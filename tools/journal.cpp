// The undo journal's folder: a "changes" file of one line per change or
// undone turn, and the contents it names as blob files beside it, all
// private to the user.
#include "tools/journal.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dir.hpp"
#include "platform/fail.hpp"
#include "platform/fd.hpp"
#include "platform/owned_buf.hpp"
#include "tools/files.hpp"

namespace tw {
namespace {

// The leading slash lets this be appended straight to dir_. The blob prefix has none, because it
// is also compared with bare directory entry names.
constexpr const char *changes_name = "/changes";
// The constructor compares the first 5 characters of a name with this, so a prefix of another
// length needs that number changed too.
constexpr const char *blob_prefix = "blob-";

std::atomic<Journal *> active{nullptr};

// Paths are the line's last field: only line feeds and backslashes need
// escaping there.
std::string escaped(const std::string &path) {
    // A line feed in a path would otherwise end the record early, and the backslash is doubled so
    // that a path holding a real backslash and n reads back as those two characters.
    std::string out;
    for (char c : path) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash that ends the text has nothing to escape and is kept as it is.
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
            out += text[i] == 'n' ? '\n' : text[i];
        } else {
            out += text[i];
        }
    }
    return out;
}

// The tab-separated fields of a line, the last one taking the rest.
std::vector<std::string_view> fields(std::string_view line, std::size_t most) {
    std::vector<std::string_view> out;
    // Stops one field short of most, so tabs in the last field survive: with most 5, a path
    // holding a tab stays whole in field 5. The views point into the caller's text, which must
    // outlive them.
    while (out.size() + 1 < most) {
        std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) break;
        out.push_back(line.substr(0, tab));
        line.remove_prefix(tab + 1);
    }
    out.push_back(line);
    return out;
}

// The lines that end in a line feed; a last one cut short by a crash is left out.
std::vector<std::string_view> whole_lines(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1))
        out.push_back(text.substr(0, end));
    return out;
}

// strtoul needs a terminated string, hence the copy; text that does not start with a number gives
// 0.
std::size_t number(std::string_view text) { return std::strtoul(std::string(text).c_str(), nullptr, 10); }

std::string whole_file(const std::string &path) {
    std::optional<std::string> text;
    if (!read_content(path, text) || !text) return "";
    return *text;
}

} // namespace

Journal *active_journal() noexcept { return active.load(); }
void set_active_journal(Journal *journal) noexcept { active.store(journal); }

Journal::Journal(std::string dir) : dir_(std::move(dir)) {
    // Counts the blobs already in the folder, so the total limit also covers what was kept before
    // this object existed.
    list_dir(dir_, [&](std::string_view name) {
        struct stat st;
        if (name.substr(0, 5) == blob_prefix && ::stat((dir_ + "/" + std::string(name)).c_str(), &st) == 0)
            kept_bytes_ += static_cast<std::size_t>(st.st_size);
        return true;
    });
}

bool read_content(const std::string &path, std::optional<std::string> &content) {
    OwnedBuf text, unread;
    // unread takes the message slurp writes on failure and is dropped; callers word their own
    // notes.
    if (tw_buf_init(text.get()) != 0 || tw_buf_init(unread.get()) != 0) return false;
    content.reset();
    Slurped read = slurp(path.c_str(), text.get(), unread.get());
    if (read == Slurped::Whole) content = std::string(text.view());
    // Missing counts as success with content left empty, which is how callers tell an absent file
    // from an unreadable one.
    return read != Slurped::Failed;
}

std::string absolute_path(const char *path) {
    if (path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

std::string Journal::keep(const std::optional<std::string> &content, const std::string &path, tw_buf *out) {
    if (!content) return absent_mark;
    if (content->size() > journal_file_limit) {
        appendf(out, "\n[undo: %s is larger than %zu bytes and was not kept: this change cannot be undone]",
                path.c_str(), journal_file_limit);
        return not_kept_mark;
    }
    // With 268435000 bytes kept, a file of 456 bytes still fits and one of 457 does not.
    if (kept_bytes_ + content->size() > journal_total_limit) {
        appendf(out, "\n[undo: the journal holds %zu bytes already; %s was not kept: this change cannot be undone]",
                kept_bytes_, path.c_str());
        return not_kept_mark;
    }
    std::string name = dir_ + "/" + blob_prefix + "XXXXXX";
    // mkostemp replaces the X's inside name itself, so name holds the real path afterwards.
    Fd fd(::mkostemp(name.data(), O_CLOEXEC)); // mode 0600
    if (!fd || !write_all(fd.get(), content->data(), content->size())) {
        appendf(out, "\n[undo: %s could not be kept in %s: this change cannot be undone]", path.c_str(), dir_.c_str());
        return not_kept_mark;
    }
    kept_bytes_ += content->size();
    // Only the bare name goes into the journal: content() puts the folder in front again and
    // refuses names with a slash.
    return name.substr(dir_.size() + 1);
}

std::size_t Journal::last_turn() const {
    // Looks at U lines as well as C lines. The number of an undone turn must not be given out
    // again, or its U line would hide the new changes too.
    std::size_t last = 0;
    std::string text = whole_file(dir_ + changes_name);
    for (std::string_view line : whole_lines(text)) {
        std::vector<std::string_view> f = fields(line, 3);
        if (f.size() >= 2) last = std::max(last, number(f[1]));
    }
    return last;
}

void Journal::append_line(const std::string &line) {
    Fd fd(::open((dir_ + changes_name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (fd) write_all(fd.get(), line.data(), line.size());
}

void Journal::add(const std::string &path, const std::string &before, const std::string &after) {
    // Zero means the turn has no number yet. If the highest in the file is 4, the first change
    // gets 5, and later ones share it until next_turn().
    if (turn_ == 0) turn_ = last_turn() + 1;
    append_line("C\t" + std::to_string(turn_) + "\t" + before + "\t" + after + "\t" + escaped(path) + "\n");
}

// Nothing is erased: changes() leaves the turn out once it finds this line.
void Journal::mark_undone(std::size_t turn) { append_line("U\t" + std::to_string(turn) + "\n"); }

std::vector<Change> Journal::changes() const {
    std::vector<Change> all;
    // Collected over the whole file before filtering, since a U line comes after the changes it
    // cancels.
    std::vector<std::size_t> undone;
    std::string text = whole_file(dir_ + changes_name);
    for (std::string_view line : whole_lines(text)) {
        std::vector<std::string_view> f = fields(line, 5);
        if (f[0] == "U" && f.size() == 2) undone.push_back(number(f[1]));
        if (f[0] == "C" && f.size() == 5)
            all.push_back({number(f[1]), unescaped(f[4]), std::string(f[2]), std::string(f[3])});
    }
    std::vector<Change> kept;
    for (Change &c : all)
        if (std::find(undone.begin(), undone.end(), c.turn) == undone.end()) kept.push_back(std::move(c));
    return kept;
}

std::optional<bool> kept_executable(std::string_view where) {
    if (where.size() < 2) return std::nullopt;
    // For example, "blob-abc+x" gives true, "blob-abc+f" false and "blob-abc" none.
    std::string_view suffix = where.substr(where.size() - 2);
    if (suffix == executable_suffix) return true;
    if (suffix == plain_suffix) return false;
    return std::nullopt;
}

bool Journal::content(const std::string &where, std::optional<std::string> &text) const {
    text.reset();
    if (where == absent_mark) return true;
    if (where == not_kept_mark || where.find('/') != std::string::npos) return false;
    // The suffix belongs to the record only; the blob's file is named without it.
    std::string blob = kept_executable(where) ? where.substr(0, where.size() - 2) : where;
    // A missing blob reads as success without text, so text is checked too: otherwise a lost blob
    // would pass for a file that was absent.
    return read_content(dir_ + "/" + blob, text) && text;
}

std::optional<FileBefore> journal_before(const char *path) {
    Journal *journal = active_journal();
    if (!journal || !path) return std::nullopt;
    // keep() reads and updates kept_bytes_ without locking, so the caller holds the mutex.
    std::lock_guard<std::mutex> lock(journal->mutex);
    OwnedBuf note;
    if (tw_buf_init(note.get()) != 0) throw std::bad_alloc();
    // Starts as not kept, which stands if the read below fails.
    FileBefore kept{absolute_path(path), not_kept_mark, ""};
    std::optional<std::string> content;
    if (read_content(kept.path, content)) kept.before = journal->keep(content, kept.path, note.get());
    else
        appendf(note.get(), "\n[undo: %s was not kept (unreadable, or larger than %zu bytes): this change cannot be undone]",
                path, journal_file_limit);
    kept.note = note.view();
    return kept;
}

void journal_after(const std::optional<FileBefore> &kept, tw_buf *out) {
    Journal *journal = active_journal();
    if (!journal || !kept) return;
    std::lock_guard<std::mutex> lock(journal->mutex);
    append(out, kept->note);
    std::optional<std::string> content;
    // A file that is gone by now is kept as the absent mark, so a deletion is recorded like other
    // changes.
    std::string after = read_content(kept->path, content) ? journal->keep(content, kept->path, out) : not_kept_mark;
    journal->add(kept->path, kept->before, after);
}

} // namespace tw
