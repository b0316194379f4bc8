// The shadow repository behind undo for run: "shadow.git" in the journal's
// folder, a bare repository whose index and objects only tarnwick writes.
#include "tools/shadow.hpp"

#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/fail.hpp"
#include "platform/fd.hpp"
#include "platform/run.hpp"
#include "tools/journal.hpp"

namespace tw {
namespace {

// What git reads from the caller's environment that could point it at
// another repository, index or object store.
const std::vector<std::string> git_variables = {
    "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_COMMON_DIR", "GIT_NAMESPACE", "GIT_CEILING_DIRECTORIES", "GIT_DISCOVERY_ACROSS_FILESYSTEM"};

// The most a listing may take (a work tree of a few hundred thousand files).
constexpr std::size_t listing_cap = 67108864;

struct GitRun {
    bool ok = false; // started and exited 0
    std::string output;
};

// Runs git with args; in the shadow when shadow is given (work tree top),
// otherwise in folder cwd reading only the user's repository. Output past
// cap fails the run.
GitRun git(const std::vector<std::string> &args, const std::string &cwd, const std::string *shadow,
           const std::string &top, std::string input = "", std::size_t cap = listing_cap) {
    SpawnOptions options;
    options.argv = {"git"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.unset_env = git_variables;
    // Reading the user's repository must not even refresh its index.
    options.extra_env = {"GIT_OPTIONAL_LOCKS=0", "GIT_TERMINAL_PROMPT=0", "LC_ALL=C"};
    if (shadow) {
        options.extra_env.push_back("GIT_DIR=" + *shadow);
        options.extra_env.push_back("GIT_INDEX_FILE=" + *shadow + "/index");
        options.extra_env.push_back("GIT_WORK_TREE=" + top);
        // The user's settings (autocrlf, hooks) stay out of the shadow.
        options.extra_env.push_back("GIT_CONFIG_NOSYSTEM=1");
        options.extra_env.push_back("GIT_CONFIG_GLOBAL=/dev/null");
    }
    options.cwd = cwd;
    options.stdin_mode = input.empty() ? ChildStdin::Null : ChildStdin::Pipe;
    options.stdin_data = std::move(input);
    options.stderr_mode = ChildStderr::Null;
    RunLimits limits;
    limits.cap = {cap, OutputCap::Piece::Cut, OutputCap::Then::Kill};
    GitRun result;
    RunResult r = run_to_end(options, limits, [&](std::string_view piece) {
        result.output.append(piece);
        return true;
    });
    result.ok = r.failure == StartFailure::None && !r.cut && r.status >= 0 && !r.signal() && r.exit_code() == 0;
    return result;
}

std::string first_line(const std::string &text) { return text.substr(0, text.find('\n')); }

std::vector<std::string> nul_separated(const std::string &text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The sessions folder the journal is in: what tarnwick keeps there (the
// shadow itself among it) is never part of a snapshot.
std::string own_folder(const Journal &journal) { return journal.dir().substr(0, journal.dir().rfind('/') + 1); }

// The tree of what the work tree holds now, or empty. The shadow's index
// stays from one snapshot to the next, so only files whose status changed
// are read again; what is no longer there, or no longer tracked by the
// user's repository, leaves it.
std::string snapshot(const Journal &journal, const std::string &shadow, const std::string &top) {
    const std::string own = own_folder(journal);
    GitRun listed = git({"ls-files", "-z", "--cached", "--others", "--exclude-standard"}, top, nullptr, top);
    if (!listed.ok) return "";
    std::string present;
    std::set<std::string> kept;
    for (const std::string &path : nul_separated(listed.output)) {
        struct stat st;
        std::string full = top + "/" + path;
        // Entries of a merge come once per stage; folders are submodules.
        if (kept.count(path) || full.rfind(own, 0) == 0 || ::lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        kept.insert(path);
        present += path;
        present += '\0';
    }
    GitRun indexed = git({"ls-files", "-z"}, top, &shadow, top);
    if (!indexed.ok) ::unlink((shadow + "/index").c_str());
    std::string gone;
    for (const std::string &path : nul_separated(indexed.output))
        if (!kept.count(path)) gone += path + '\0';
    if (!gone.empty() && !git({"update-index", "--force-remove", "-z", "--stdin"}, top, &shadow, top, gone).ok)
        return "";
    if (!present.empty() && !git({"update-index", "--add", "-z", "--stdin"}, top, &shadow, top, present).ok)
        return "";
    GitRun tree = git({"write-tree"}, top, &shadow, top);
    return tree.ok ? first_line(tree.output) : "";
}

// The content of a blob, for the journal; none when it is the null id (the
// file was absent), the not-kept mark when it is a symbolic link or a
// submodule (their content is no file's) or cannot be read.
std::string keep_blob(Journal &journal, const std::string &shadow, const std::string &top, const std::string &mode,
                      const std::string &id, const std::string &path, tw_buf *out) {
    if (id.find_first_not_of('0') == std::string::npos) return absent_mark;
    if (mode != "100644" && mode != "100755") {
        appendf(out, "\n[undo: %s is not a regular file and was not kept: this change cannot be undone]", path.c_str());
        return not_kept_mark;
    }
    GitRun blob = git({"cat-file", "blob", id}, top, &shadow, top, "", journal_file_limit);
    if (!blob.ok) {
        appendf(out, "\n[undo: %s was not kept (larger than %zu bytes, or unreadable): this change cannot be undone]",
                path.c_str(), journal_file_limit);
        return not_kept_mark;
    }
    std::string where = journal.keep(blob.output, path, out);
    if (where == not_kept_mark) return where;
    return where + std::string(mode == "100755" ? executable_suffix : plain_suffix);
}

// The snapshot keeps bytes exactly: the work tree's .gitattributes must not
// convert line ends or run filters, and the shadow's own attributes file
// comes before every other.
bool make_shadow(const std::string &shadow) {
    if (!git({"init", "-q", "--bare", shadow}, "/", nullptr, "").ok) return false;
    ::mkdir((shadow + "/info").c_str(), 0700);
    Fd fd(::open((shadow + "/info/attributes").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const std::string_view bytes_as_they_are = "* -text -eol -filter -ident -working-tree-encoding\n";
    return fd && write_all(fd.get(), bytes_as_they_are.data(), bytes_as_they_are.size());
}

} // namespace

std::optional<RunSnapshot> snapshot_before_run(std::string &note) {
    Journal *journal = active_journal();
    if (!journal) return std::nullopt;
    std::lock_guard<std::mutex> lock(journal->mutex);
    char cwd[4096];
    GitRun top = ::getcwd(cwd, sizeof cwd) ? git({"rev-parse", "--show-toplevel"}, cwd, nullptr, "") : GitRun{};
    RunSnapshot taken{first_line(top.output), ""};
    std::string shadow = journal->dir() + "/shadow.git";
    struct stat st;
    if (top.ok && !taken.top.empty() && ::stat(shadow.c_str(), &st) != 0) top.ok = make_shadow(shadow);
    if (top.ok && !taken.top.empty()) taken.tree = snapshot(*journal, shadow, taken.top);
    if (!taken.tree.empty()) return taken;
    if (!journal->run_note_given) {
        note = "\n[undo: not in a git work tree, or git is missing: what run changes cannot be undone]";
        journal->run_note_given = true;
    }
    return std::nullopt;
}

void record_run_changes(const std::optional<RunSnapshot> &before, const std::string &note, tw_buf *out) {
    append(out, note);
    Journal *journal = active_journal();
    if (!journal || !before) return;
    std::lock_guard<std::mutex> lock(journal->mutex);
    std::string shadow = journal->dir() + "/shadow.git";
    std::string after = snapshot(*journal, shadow, before->top);
    if (after.empty()) {
        append(out, "\n[undo: no snapshot could be taken after the command: what it changed cannot be undone]");
        return;
    }
    if (after == before->tree) return;
    // Raw records: ":MODE MODE ID ID STATUS" NUL path NUL.
    GitRun diff = git({"diff-tree", "-r", "-z", "--no-renames", before->tree, after}, before->top, &shadow, before->top);
    std::vector<std::string> parts = nul_separated(diff.output);
    for (std::size_t i = 0; diff.ok && i + 1 < parts.size(); i += 2) {
        const std::string &raw = parts[i];
        if (raw.size() < 2 || raw[0] != ':') break;
        std::vector<std::string> f;
        for (std::size_t at = 1; at <= raw.size();) {
            std::size_t end = raw.find(' ', at);
            if (end == std::string::npos) end = raw.size();
            f.push_back(raw.substr(at, end - at));
            at = end + 1;
        }
        if (f.size() < 4) break;
        std::string path = before->top + "/" + parts[i + 1];
        std::string was = keep_blob(*journal, shadow, before->top, f[0], f[2], path, out);
        std::string now = keep_blob(*journal, shadow, before->top, f[1], f[3], path, out);
        journal->add(path, was, now);
    }
}

} // namespace tw
