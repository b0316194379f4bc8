// The edit tool: replaces the one occurrence of a literal text in a file,
// refusing when it is missing or not unique, and shows the change as a
// unified diff.
#include <cstring>

#include "platform/boundary.hpp"
#include "platform/fail.hpp"
#include "tools/builtin.hpp"
#include "tools/diff.hpp"
#include "tools/files.hpp"

namespace tw {
namespace {

// Non-overlapping occurrences, left to right, in the text up to its first
// zero byte; first is where the first one begins.
int count_occurrences(const char *text, const char *needle, const char *&first) {
    int count = 0;
    first = nullptr;
    std::size_t step = std::strlen(needle);
    for (const char *at = std::strstr(text, needle); at; at = std::strstr(at + step, needle)) {
        if (!first) first = at;
        ++count;
    }
    return count;
}

} // namespace

int tool_edit(const char *arguments, tw_buf *out, void *) {
    return guarded(-1, [&] {
        OwnedBuf path_s, old_s, new_s, text, edited;
        if (!set_up(path_s, old_s, new_s, text, edited)) return -1;
        const char *path = arg_text(arguments, "path", path_s.get());
        const char *old_text = arg_text(arguments, "old", old_s.get());
        const char *new_text = arg_text(arguments, "new", new_s.get());
        if (!path || !old_text || !new_text) {
            append(out, "error: 'path', 'old' and 'new' are required");
            return 0;
        }
        if (!*old_text) {
            append(out, "error: 'old' is empty");
            return 0;
        }

        if (!slurp(path, text.get(), out)) return 0;
        const char *at = nullptr;
        int count = count_occurrences(text.c_str(), old_text, at);
        if (count != 1) {
            appendf(out, "error: 'old' occurs %d times in %s; make it unique", count, path);
            return 0;
        }

        // By length, so bytes after a zero byte in the file survive.
        std::size_t before = static_cast<std::size_t>(at - text.c_str());
        std::size_t old_len = std::strlen(old_text);
        std::string_view whole = text.view();
        std::string_view after = whole.substr(before + old_len);
        if (tw_buf_add(edited.get(), whole.data(), before) != 0 ||
            tw_buf_puts(edited.get(), new_text) != 0 ||
            tw_buf_add(edited.get(), after.data(), after.size()) != 0) {
            append(out, "error: out of memory");
            return 0;
        }
        if (!replace_file(path, edited.view(), out)) return 0;

        long line = 1;
        for (std::size_t i = 0; i < before; ++i)
            if (whole[i] == '\n') ++line;
        appendf(out, "edited %s (line %ld)\n", path, line);
        emit_diff(out, path, text.c_str(), edited.c_str());
        return 0;
    });
}

} // namespace tw
