// The write tool: replaces a whole file with the given content and shows the
// change as a unified diff.
#include "platform/boundary.hpp"
#include "platform/fail.hpp"
#include "tools/arguments.hpp"
#include "tools/builtin.hpp"
#include "tools/diff.hpp"
#include "tools/files.hpp"

namespace tw {

int tool_write(const char *arguments, tw_buf *out, void *) {
    return guarded(-1, [&] {
        OwnedBuf old;
        if (!set_up(old)) return -1;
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
        // An old file that cannot be read is reported and then counts as empty.
        if (!slurp(path, old.get(), out, OpenFailure::Quiet)) tw_buf_clear(old.get());
        if (!replace_file(path, *content, out)) return 0;

        appendf(out, "wrote %zu bytes to %s\n", content->size(), path);
        emit_diff(out, path, old.view(), *content);
        return 0;
    });
}

} // namespace tw
