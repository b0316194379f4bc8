// Finding, reading and bounding the AGENTS.md files of a run.
#include "project_instructions.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "bounded_text.hpp"
#include "platform/fd.hpp"
#include "platform/visible.hpp"
#include "startup.hpp"
#include "translate.hpp"

namespace front {
namespace {

constexpr const char *kFileName = "AGENTS.md";

bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string parent_of(const std::string &dir) {
    std::size_t slash = dir.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

std::string in_dir(const std::string &dir, const char *name) {
    return (dir == "/" ? "" : dir) + "/" + name;
}

// cwd and the folders above it up to the project root, root first; cwd
// alone when no folder up to / holds .git.
std::vector<std::string> project_folders(const std::string &cwd) {
    std::vector<std::string> folders;
    for (std::string dir = cwd;; dir = parent_of(dir)) {
        folders.push_back(dir);
        if (exists(in_dir(dir, ".git"))) {
            std::reverse(folders.begin(), folders.end());
            return folders;
        }
        if (dir == "/") return {cwd};
    }
}

// The status line for a file the system would not let be read, errno saying why.
void say_unreadable(const std::string &path) {
    status(trf("status.instructions_unreadable", "instructions %s skipped: %s", path.c_str(), std::strerror(errno)));
}

// The text of one file, at most most bytes of it; nullopt when it is
// absent or empty or, after a status line, when it cannot be used.
std::optional<InstructionFile> read_one(const std::string &path, std::size_t most) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) say_unreadable(path);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        status(trf("status.instructions_not_file", "instructions %s skipped: not a regular file", path.c_str()));
        return std::nullopt;
    }
    // Non-blocking, so a file swapped for a FIFO since the stat cannot hold
    // up the start.
    tw::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    InstructionFile file{path, "", false};
    if (!fd || !read_bounded(fd.get(), most, file.text)) {
        say_unreadable(path);
        return std::nullopt;
    }
    if (file.text.empty()) return std::nullopt;
    file.cut = file.text.size() > most;
    file.text.resize(cut_point(file.text, most));
    if (!tw::well_formed_utf8(file.text) || file.text.find('\0') != std::string::npos) {
        status(trf("status.instructions_not_utf8", "instructions %s skipped: not UTF-8 text", path.c_str()));
        return std::nullopt;
    }
    return file;
}

std::string joined(const std::vector<std::string> &paths) {
    std::string text;
    for (const auto &path : paths) text += (text.empty() ? "" : ", ") + path;
    return text;
}

// Gives the nearest files (the last ones) the room first. The first that
// does not fit whole is cut, and the farther ones are left out: none is
// sent while a nearer one is missing a part.
void fit(std::vector<InstructionFile> &files, std::size_t most) {
    std::size_t room = most;
    std::vector<std::string> left_out;
    for (auto file = files.rbegin(); file != files.rend(); ++file) {
        std::size_t keep = cut_point(file->text, room);
        if (keep < file->text.size()) {
            file->text.resize(keep);
            file->cut = true;
        }
        room = file->cut ? 0 : room - keep;
        if (keep == 0) left_out.insert(left_out.begin(), file->path);
    }
    files.erase(std::remove_if(files.begin(), files.end(), [](const InstructionFile &f) { return f.text.empty(); }),
                files.end());
    for (const auto &file : files)
        if (file.cut)
            status(trf("status.instructions_cut", "instructions %s cut to %zu bytes (at most %zu in all)",
                       file.path.c_str(), file.text.size(), most));
    if (!left_out.empty())
        status(trf("status.instructions_left_out", "instructions left out (at most %zu bytes in all): %s", most,
                   joined(left_out).c_str()));
}

} // namespace

std::vector<InstructionFile> read_instructions(std::size_t most) {
    std::vector<std::string> paths;
    // Working in ~/.tarnwick itself would name the person's file twice.
    auto add = [&paths](std::string path) {
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
    };
    const char *home = std::getenv("HOME");
    if (home && *home) add(std::string(home) + "/.tarnwick/" + kFileName);
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd))
        for (const auto &dir : project_folders(cwd)) add(in_dir(dir, kFileName));
    std::vector<InstructionFile> files;
    for (const auto &path : paths)
        if (auto file = read_one(path, most)) files.push_back(std::move(*file));
    fit(files, most);
    return files;
}

std::string instruction_sections(const std::vector<InstructionFile> &files) {
    std::string text;
    for (const auto &file : files) {
        text += "\n\n# Instructions from " + file.path + "\n\n" + file.text;
        if (file.text.empty() || file.text.back() != '\n') text += '\n';
    }
    return text;
}

std::string instruction_summary(const std::vector<InstructionFile> &files) {
    if (files.empty()) return tr("repl.status.no_instructions", "project instructions: none");
    std::vector<std::string> named;
    for (const auto &file : files)
        named.push_back(file.cut ? trf("repl.status.instruction_cut", "%s (%zu bytes, cut)", file.path.c_str(),
                                       file.text.size())
                                 : trf("repl.status.instruction", "%s (%zu bytes)", file.path.c_str(),
                                       file.text.size()));
    return trf("repl.status.instructions", "project instructions: %s", joined(named).c_str());
}

} // namespace front
