// The list tool: one directory's entries in directory order, directories
// marked with a trailing slash, at most 300 of them.
#include <cerrno>
#include <cstring>

#include "platform/boundary.hpp"
#include "platform/fail.hpp"
#include "tools/arguments.hpp"
#include "tools/builtin.hpp"
#include "tools/walk.hpp"

namespace tw {
namespace {
constexpr int list_limit = 300;
}

int tool_list(const char *arguments, tw_buf *out, void *) {
    return guarded(-1, [&] {
        Arguments args(arguments);
        const char *dir = args.text("path");
        if (args.refused(out)) return 0;
        if (!dir) dir = ".";
        int listed = 0;
        bool opened = each_entry(dir, [&](const DirEntry &entry) {
            if (listed == list_limit) return false; // the listing ends without a note
            EntryKind kind = entry.kind();
            bool is_dir = kind == EntryKind::Directory || kind == EntryKind::LinkToDirectory;
            appendf(out, "%s%s\n", entry.name, is_dir ? "/" : "");
            ++listed;
            return true;
        });
        if (!opened) {
            appendf(out, "error: %s: %s", dir, std::strerror(errno));
            return 0;
        }
        if (listed == 0) append(out, "(empty)");
        return 0;
    });
}

} // namespace tw
