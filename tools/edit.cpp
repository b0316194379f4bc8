// The edit tool: replaces the one occurrence of a literal text in a file,
// refusing when it is missing or not unique, and shows the change as a
// unified diff.
#include "platform/boundary.hpp"
#include "platform/fail.hpp"
#include "tools/arguments.hpp"
#include "tools/builtin.hpp"
#include "tools/diff.hpp"
#include "tools/files.hpp"
#include "tools/journal.hpp"

namespace tw {
namespace {

// Non-overlapping occurrences, left to right, in the whole text (zero bytes
// included); first is where the first one begins.
int count_occurrences(std::string_view text, std::string_view needle, std::size_t &first) {
    int count = 0;
    first = text.find(needle);
    for (std::size_t at = first; at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

} // namespace

int tool_edit(const char *arguments, tw_buf *out, void *) {
    return guarded(-1, [&] {
        OwnedBuf text, edited;
        if (!set_up(text, edited)) return -1;
        Arguments args(arguments);
        const char *path = args.text("path");
        std::optional<std::string_view> old_text = args.bytes("old");
        std::optional<std::string_view> new_text = args.bytes("new");
        if (args.refused(out)) return 0;
        if (!path || !old_text || !new_text) {
            append(out, "error: 'path', 'old' and 'new' are required");
            return 0;
        }
        if (old_text->empty()) {
            append(out, "error: 'old' is empty");
            return 0;
        }

        if (slurp(path, text.get(), out) != Slurped::Whole) return 0;
        const std::string_view whole = text.view();
        std::size_t before = 0;
        int count = count_occurrences(whole, *old_text, before);
        if (count != 1) {
            appendf(out, "error: 'old' occurs %d times in %s; make it unique", count, path);
            return 0;
        }

        std::string_view after = whole.substr(before + old_text->size());
        if (tw_buf_add(edited.get(), whole.data(), before) != 0 ||
            tw_buf_add(edited.get(), new_text->data(), new_text->size()) != 0 ||
            tw_buf_add(edited.get(), after.data(), after.size()) != 0) {
            append(out, "error: out of memory");
            return 0;
        }
        std::optional<FileBefore> kept = journal_before(path);
        if (!replace_file(path, edited.view(), out)) {
            journal_after(kept, out);
            return 0;
        }

        long line = 1;
        for (std::size_t i = 0; i < before; ++i)
            if (whole[i] == '\n') ++line;
        appendf(out, "edited %s (line %ld)\n", path, line);
        emit_diff(out, path, whole, edited.view());
        journal_after(kept, out);
        return 0;
    });
}

} // namespace tw
