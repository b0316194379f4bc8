// The search tool: a literal, case-sensitive substring looked for line by
// line in the regular files under a directory, depth first, with bounds on
// depth, hits and file size. As with grep -r, symbolic links to directories
// are not followed: a few links back up the tree would otherwise multiply
// the walk at every level.
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <string>

#include "platform/boundary.hpp"
#include "platform/fail.hpp"
#include "platform/lines.hpp"
#include "platform/owned_buf.hpp"
#include "tools/arguments.hpp"
#include "tools/builtin.hpp"
#include "tools/files.hpp"
#include "tools/walk.hpp"

namespace tw {
namespace {

constexpr int deepest_level = 12; // the start directory is level 0
constexpr int hit_limit = 100;
constexpr std::size_t piece_area = 2048; // pieces of at most 2047 bytes

struct Search {
    Search(const char *pattern_text, tw_buf *output) : pattern(pattern_text), out(output) {}

    const char *pattern;
    tw_buf *out;
    int hits = 0;
    int links_not_followed = 0;
    OwnedBuf whole, ignored; // a file's bytes for may_hold, reused from file to file

    // Whether the pattern occurs anywhere in the open file. A piece can only
    // hold it where the whole file does, and most files hold it nowhere: one
    // read and one search of the bytes spare them the piecewise scan. When
    // the file has grown past the limit, the scan decides.
    bool may_hold(int fd) {
        tw_buf_clear(whole.get());
        if (!read_within_limit(fd, whole.get())) return true;
        return whole->len > 0 && ::memmem(whole->data, whole->len, pattern, std::strlen(pattern));
    }

    bool skipped_name(const char *name) const {
        return std::strcmp(name, ".git") == 0 || std::strcmp(name, "node_modules") == 0;
    }

    void scan_file(const char *path) {
        tw_buf_clear(ignored.get());
        Fd fd = open_regular(path, O_RDONLY, ignored.get());
        if (!fd || !may_hold(fd.get()) || ::lseek(fd.get(), 0, SEEK_SET) != 0) return;
        LineFile file;
        if (!file.adopt(std::move(fd))) return;
        std::string piece;
        // A zero byte ends a piece, both for matching and for showing it.
        while (file.next(piece, piece_area)) {
            if (!std::strstr(piece.c_str(), pattern)) continue;
            appendf(out, "%s: %s", path, piece.c_str());
            if (out->len == 0 || out->data[out->len - 1] != '\n') append(out, "\n");
            if (++hits == hit_limit) {
                append(out, "[stopped at the hit limit]\n");
                return;
            }
        }
    }

    void visit(const char *dir, int level) {
        if (level > deepest_level || hits >= hit_limit) return;
        each_entry(dir, [&](const DirEntry &entry) {
            if (hits >= hit_limit) return false;
            if (skipped_name(entry.name)) return true;
            struct stat st;
            if (!entry.status(st)) return true;
            if (S_ISDIR(st.st_mode)) {
                if (entry.is_link()) ++links_not_followed;
                else visit(entry.path, level + 1);
            } else if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= file_limit)
                scan_file(entry.path);
            return true;
        });
    }
};

} // namespace

int tool_search(const char *arguments, tw_buf *out, void *) {
    return guarded(-1, [&] {
        Arguments args(arguments);
        const char *pattern = args.text("pattern");
        const char *dir = args.text("path");
        if (args.refused(out)) return 0;
        if (!dir) dir = ".";
        if (!pattern || !*pattern) {
            append(out, "error: 'pattern' is required");
            return 0;
        }
        Search search(pattern, out);
        search.visit(dir, 0);
        if (search.hits == 0) append(out, "(no match)");
        if (search.links_not_followed > 0) {
            if (out->data[out->len - 1] != '\n') append(out, "\n");
            appendf(out, "[symbolic links to directories not followed: %d]\n", search.links_not_followed);
        }
        return 0;
    });
}

} // namespace tw
