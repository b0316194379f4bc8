// The write tool: replaces a whole file with the given content and shows the
// change as a unified diff.
#include "platform/boundary.hpp"
#include "platform/fail.hpp"
#include "tools/arguments.hpp"
#include "tools/builtin.hpp"
#include "tools/diff.hpp"
#include "tools/files.hpp"
#include "tools/journal.hpp"

namespace tw {
namespace {
constexpr std::string_view error_prefix = "error: ";
}

int tool_write(const char *arguments, tw_buf *out, void *) {
    return guarded(-1, [&] {
        OwnedBuf old, unread;
        if (!set_up(old, unread)) return -1;
        Arguments args(arguments);
        const char *path = args.text("path");
        std::optional<std::string_view> content = args.bytes("content");
        if (args.refused(out)) return 0;
        if (!path || !content) {
            append(out, "error: 'path' and 'content' are required");
            return 0;
        }

        if (content->size() > file_limit) {
            appendf(out, "error: refusing to write %zu bytes (limit %d)", content->size(),
                    static_cast<int>(file_limit));
            return 0;
        }
        // A missing file counts as empty; one that cannot be read (too large,
        // no permission) is still replaced, but a diff against nothing would
        // claim every line new.
        Slurped was = slurp(path, old.get(), unread.get());
        std::optional<FileBefore> kept = journal_before(path);
        if (!replace_file(path, *content, out)) {
            journal_after(kept, out);
            return 0;
        }

        appendf(out, "wrote %zu bytes to %s\n", content->size(), path);
        if (was == Slurped::Failed) {
            std::string_view why = unread.view();
            if (why.substr(0, error_prefix.size()) == error_prefix) why.remove_prefix(error_prefix.size());
            appendf(out, "[no diff: %.*s]\n", static_cast<int>(why.size()), why.data());
        } else {
            emit_diff(out, path, old.view(), *content);
        }
        journal_after(kept, out);
        return 0;
    });
}

} // namespace tw
