// The search tool: a literal, case-sensitive substring looked for line by
// line in the regular files under a directory, depth first, with bounds on
// depth, hits and file size. As with grep -r, symbolic links to directories
// are not followed: a few links back up the tree would otherwise multiply
// the walk at every level. The walk runs on the calling thread and the files
// are searched on a few more; what the output shows, and in which order, is
// what one thread walking and searching in turn would show.
#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <vector>

#include "platform/boundary.hpp"
#include "platform/fail.hpp"
#include "tools/arguments.hpp"
#include "tools/builtin.hpp"
#include "tools/literal.hpp"
#include "tools/ordered_scan.hpp"
#include "tools/walk.hpp"

namespace tw {
namespace {

constexpr int deepest_level = 12; // the start directory is level 0
constexpr int hit_limit = 100;
constexpr std::size_t listings_ahead = 64; // of one folder's subfolders

struct Search {
    Search(const char *pattern, tw_buf *output)
        : literal(pattern), out(output),
          scan(literal, hit_limit, [this](const Walked &entry) { return take(entry); }) {}

    Literal literal;
    tw_buf *out;
    int hits = 0;
    int links_not_followed = 0;
    int too_large = 0;
    bool stopped = false;
    OrderedScan scan;

    static bool skipped_name(const char *name) {
        return std::strcmp(name, ".git") == 0 || std::strcmp(name, "node_modules") == 0;
    }

    // One entry's part of the output, in the walk's order; false once the
    // hit limit is reached.
    bool take(const Walked &entry) {
        if (!entry.is_file) {
            ++links_not_followed;
            return true;
        }
        if (entry.hits.too_large) ++too_large;
        std::size_t start = 0;
        for (std::size_t end : entry.hits.ends) {
            append(out, {entry.hits.lines.data() + start, end - start});
            start = end;
            if (++hits == hit_limit) {
                append(out, "[stopped at the hit limit]\n");
                return false;
            }
        }
        return true;
    }

    // Visits dir at level, with its listing read ahead if ahead is given;
    // the listings of its subfolders are read ahead while it is walked.
    void visit(const char *dir, int level, ReadAhead *ahead) {
        if (level > deepest_level || stopped) return;
        Listing own;
        if (!ahead) read_listing(dir, own);
        const Listing &listing = ahead ? scan.listing(*ahead) : own;
        auto read_ahead = [&](const DirEntry &entry) {
            return level < deepest_level && entry.type == DT_DIR && !skipped_name(entry.name);
        };
        // A window of them at a time, so a folder of very many subfolders
        // does not hold all their listings at once.
        std::vector<std::string> subfolders;
        each_entry(dir, listing, [&](const DirEntry &entry) {
            if (read_ahead(entry)) subfolders.emplace_back(entry.path);
            return true;
        });
        std::vector<std::shared_ptr<ReadAhead>> below(subfolders.size());
        for (std::size_t i = 0; i < std::min(subfolders.size(), listings_ahead); ++i)
            below[i] = scan.read_ahead(subfolders[i].c_str());
        std::size_t next_below = 0;
        each_entry(dir, listing, [&](const DirEntry &entry) {
            if (stopped) return false;
            if (skipped_name(entry.name)) return true;
            switch (entry.kind()) {
            case EntryKind::Directory:
                if (read_ahead(entry)) {
                    const std::size_t i = next_below++;
                    if (i + listings_ahead < below.size())
                        below[i + listings_ahead] = scan.read_ahead(subfolders[i + listings_ahead].c_str());
                    visit(entry.path, level + 1, below[i].get());
                    below[i].reset();
                } else {
                    visit(entry.path, level + 1, nullptr);
                }
                break;
            case EntryKind::LinkToDirectory: stopped = !scan.add(false, entry.path); break;
            case EntryKind::RegularFile: stopped = !scan.add(true, entry.path); break;
            case EntryKind::Other: break;
            }
            return !stopped;
        });
    }

    // A note after the hits, on its own line, of what was not searched.
    void note(const char *what, int count) {
        if (count == 0) return;
        if (out->data[out->len - 1] != '\n') append(out, "\n");
        appendf(out, "[%s: %d]\n", what, count);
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
        search.visit(dir, 0, nullptr);
        search.scan.finish();
        if (search.hits == 0) append(out, "(no match)");
        search.note("files larger than 4 MiB skipped", search.too_large);
        search.note("symbolic links to directories not followed", search.links_not_followed);
        return 0;
    });
}

} // namespace tw
