// The write tool: replaces a whole file with the given content and shows the
// change as a unified diff.
#include <cstring>

#include "platform/boundary.hpp"
#include "platform/fail.hpp"
#include "tools/builtin.hpp"
#include "tools/diff.hpp"
#include "tools/files.hpp"

namespace tw {

int tool_write(const char *arguments, tw_buf *out, void *) {
    return guarded(-1, [&] {
        OwnedBuf path_s, content_s, old;
        if (!set_up(path_s, content_s, old)) return -1;
        const char *path = arg_text(arguments, "path", path_s.get());
        const char *content = arg_text(arguments, "content", content_s.get());
        if (!path || !content) {
            append(out, "error: 'path' and 'content' are required");
            return 0;
        }

        std::size_t length = std::strlen(content);
        if (length > file_limit) {
            appendf(out, "error: refusing to write %zu bytes (limit %d)", length, static_cast<int>(file_limit));
            return 0;
        }
        // An old file that cannot be read is reported and then counts as empty.
        if (!slurp(path, old.get(), out, OpenFailure::Quiet)) tw_buf_clear(old.get());
        if (!replace_file(path, {content, length}, out)) return 0;

        appendf(out, "wrote %zu bytes to %s\n", length, path);
        emit_diff(out, path, old.c_str(), content);
        return 0;
    });
}

} // namespace tw
