// One-hunk unified diffs of an old and a new file text: the common leading
// and trailing lines are cut away and what lies between is shown as one block
// of removed and added lines.
#include "tools/diff.hpp"

#include <algorithm>

#include "platform/boundary.hpp"
#include "platform/fail.hpp"
#include "platform/owned_buf.hpp"
#include "tools/builtin.hpp"

namespace tw {
namespace {

constexpr std::size_t context_lines = 3;
constexpr std::size_t changed_line_limit = 200;

void add_line(tw_buf *out, char mark, std::string_view line) {
    append(out, {&mark, 1});
    append_bytes(out, line);
    append(out, "\n");
}

} // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return lines;
}

void emit_diff(tw_buf *out, const char *path, std::string_view old_text, std::string_view new_text) {
    guarded_void([&] {
        const auto a = split_lines(old_text);
        const auto b = split_lines(new_text);
        const std::size_t n = a.size(), m = b.size();
        if (a == b) return;

        std::size_t p = 0;
        while (p < n && p < m && a[p] == b[p]) ++p;
        std::size_t s = 0;
        while (s < n - p && s < m - p && a[n - 1 - s] == b[m - 1 - s]) ++s;
        const std::size_t start = p > context_lines ? p - context_lines : 0;
        const std::size_t t = std::min(context_lines, s);

        OwnedBuf hunk; // appended whole, so running out of memory leaves nothing half shown
        appendf(hunk.get(), "--- a/%s\n+++ b/%s\n", path, path);
        appendf(hunk.get(), "@@ -%ld,%zu +%ld,%zu @@\n", static_cast<long>(start + 1), n - s - start + t,
                static_cast<long>(start + 1), m - s - start + t);
        for (std::size_t i = start; i < p; ++i) add_line(hunk.get(), ' ', a[i]);

        std::size_t shown = 0;
        auto changed = [&](char mark, const std::vector<std::string_view> &lines, std::size_t end) {
            for (std::size_t i = p; i < end; ++i) {
                if (shown == changed_line_limit) return false;
                add_line(hunk.get(), mark, lines[i]);
                ++shown;
            }
            return true;
        };
        if (!changed('-', a, n - s) || !changed('+', b, m - s)) append(hunk.get(), "[diff truncated]\n");

        for (std::size_t i = n - s; i < n - s + t; ++i) add_line(hunk.get(), ' ', a[i]);
        append(out, hunk.view());
    });
}

} // namespace tw
