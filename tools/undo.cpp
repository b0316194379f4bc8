// Taking turns back: the journal's handle for the front-end, the diff of what
// the last turns changed, and their restoring, which refuses every file that
// changed again since the turn left it.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/boundary.hpp"
#include "platform/fail.hpp"
#include "platform/owned_buf.hpp"
#include "tarnwick.h"
#include "tools/diff.hpp"
#include "tools/files.hpp"
#include "tools/journal.hpp"

struct tw_undo {
    explicit tw_undo(std::string folder) : journal(std::move(folder)) {}
    tw::Journal journal;
};

namespace tw {
namespace {

// The changes of the last `turns` turns that are not undone, oldest first,
// and those turns.
std::vector<Change> last_turns(const Journal &journal, unsigned turns, std::vector<std::size_t> &numbers) {
    std::vector<Change> all = journal.changes();
    for (auto c = all.rbegin(); c != all.rend(); ++c)
        if (std::find(numbers.begin(), numbers.end(), c->turn) == numbers.end()) {
            if (numbers.size() == turns) break;
            numbers.push_back(c->turn);
        }
    std::vector<Change> picked;
    for (Change &c : all)
        if (std::find(numbers.begin(), numbers.end(), c.turn) != numbers.end()) picked.push_back(std::move(c));
    return picked;
}

// One file across the picked turns: what it held before the first of them
// and after the last, false where a content was not kept.
struct FileSpan {
    std::optional<std::string> before, after;
    std::optional<bool> executable_before;
    bool kept = true;
};

std::map<std::string, FileSpan> spans(const Journal &journal, const std::vector<Change> &changes) {
    std::map<std::string, FileSpan> files;
    for (const Change &c : changes) {
        bool first = files.find(c.path) == files.end();
        FileSpan &span = files[c.path];
        std::optional<std::string> before;
        if (first && !journal.content(c.before, before)) span.kept = false;
        if (first) {
            span.before = std::move(before);
            span.executable_before = kept_executable(c.before);
        }
        if (!journal.content(c.after, span.after)) span.kept = false;
    }
    return files;
}

// Creates the folders above path that a command removed.
void make_parents(const std::string &path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0755);
}

// Under the working directory a path is shown relative to it, as the
// model and the operator named it.
std::string shown(const std::string &path) {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return path;
    std::string prefix = std::string(cwd) + "/";
    return path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : path;
}

// The executable bits as they were, where the journal knows them (a file a
// command removed comes back with its mode).
void put_mode_back(const std::string &path, std::optional<bool> executable) {
    struct stat st;
    if (!executable || ::stat(path.c_str(), &st) != 0) return;
    mode_t mode = st.st_mode & 07777;
    mode_t wanted = *executable ? mode | ((mode & 0444u) >> 2) : mode & ~mode_t{0111};
    if (wanted != mode) ::chmod(path.c_str(), wanted);
}

bool put_back(const std::string &path, const FileSpan &span, tw_buf *out) {
    if (!span.before) {
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) return appendf(out, "removed %s\n", shown(path).c_str()), true;
        appendf(out, "error: %s: %s\n", shown(path).c_str(), std::strerror(errno));
        return false;
    }
    make_parents(path);
    OwnedBuf why;
    if (tw_buf_init(why.get()) != 0) throw std::bad_alloc();
    if (!replace_file(path.c_str(), *span.before, why.get())) {
        appendf(out, "%s\n", why.c_str());
        return false;
    }
    put_mode_back(path, span.executable_before);
    appendf(out, "restored %s\n", shown(path).c_str());
    return true;
}

} // namespace
} // namespace tw

extern "C" {

TW_API tw_undo *tw_undo_open(const char *dir, const char *id, tw_buf *err) noexcept {
    return tw::guarded<tw_undo *>(nullptr, err, "undo: out of memory", [&]() -> tw_undo * {
        if (!dir || !id || !*dir || !*id) return tw::fail(err, "undo: dir and id are required"), nullptr;
        std::string folder = std::string(dir) + "/" + id + ".undo";
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return tw::fail(err, "undo: cannot create %s: %s", folder.c_str(), std::strerror(errno)), nullptr;
        auto undo = std::make_unique<tw_undo>(folder);
        tw::set_active_journal(&undo->journal);
        return undo.release();
    });
}

TW_API void tw_undo_free(tw_undo *undo) noexcept {
    if (!undo) return;
    if (tw::active_journal() == &undo->journal) tw::set_active_journal(nullptr);
    delete undo;
}

TW_API void tw_undo_turn(tw_undo *undo) noexcept {
    if (!undo) return;
    std::lock_guard<std::mutex> lock(undo->journal.mutex);
    undo->journal.next_turn();
}

TW_API int tw_undo_show(tw_undo *undo, unsigned turns, tw_buf *out) noexcept {
    if (!undo || !out) return -1;
    return tw::guarded(-1, [&] {
        std::lock_guard<std::mutex> lock(undo->journal.mutex);
        std::vector<std::size_t> numbers;
        std::vector<tw::Change> changes = tw::last_turns(undo->journal, turns, numbers);
        for (const auto &[path, span] : tw::spans(undo->journal, changes)) {
            std::string name = tw::shown(path);
            if (!span.kept) tw::appendf(out, "%s: not kept, left as it is\n", name.c_str());
            else if (!span.before) tw::appendf(out, "created %s\n", name.c_str());
            else if (!span.after) tw::appendf(out, "deleted %s\n", name.c_str());
            if (span.kept) tw::emit_diff(out, name.c_str(), span.before.value_or(""), span.after.value_or(""));
        }
        return static_cast<int>(numbers.size());
    });
}

TW_API int tw_undo_restore(tw_undo *undo, unsigned turns, tw_buf *out, tw_buf *err) noexcept {
    if (!undo || !out) return tw::fail(err, "undo: no journal");
    return tw::guarded(-1, err, "undo: out of memory", [&] {
        std::lock_guard<std::mutex> lock(undo->journal.mutex);
        std::vector<std::size_t> numbers;
        std::vector<tw::Change> changes = tw::last_turns(undo->journal, turns, numbers);
        if (numbers.empty()) return tw::fail(err, "undo: nothing to undo");
        std::map<std::string, tw::FileSpan> files = tw::spans(undo->journal, changes);
        // Nothing is put back while one file differs from what the turns left.
        std::string changed_since;
        for (const auto &[path, span] : files) {
            std::optional<std::string> now;
            if (span.kept && (!tw::read_content(path, now) || now != span.after))
                changed_since += (changed_since.empty() ? "" : ", ") + tw::shown(path);
        }
        if (!changed_since.empty())
            return tw::fail(err, "undo: changed since, so nothing was restored: %s", changed_since.c_str());
        bool all = true;
        for (const auto &[path, span] : files) {
            if (!span.kept) tw::appendf(out, "%s: not kept, left as it is\n", tw::shown(path).c_str());
            else all = tw::put_back(path, span, out) && all;
        }
        for (std::size_t turn : numbers) undo->journal.mark_undone(turn);
        return all ? 0 : tw::fail(err, "undo: some files could not be restored");
    });
}

} // extern "C"
