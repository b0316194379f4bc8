// A file's hits from its whole bytes. The literal finder runs over the whole
// file, and only around what it finds are the line and its pieces worked
// out, so a file without a hit costs one pass of the finder.
#include "tools/file_hits.hpp"

#include <cstring>
#include <fcntl.h>
#include <string.h>

#include "platform/owned_buf.hpp"
#include "tools/builtin.hpp"
#include "tools/files.hpp"

namespace tw {

void collect_hits(const char *path, std::string_view bytes, const Literal &literal, std::size_t most,
                  FileHits &hits) {
    const char *const end = bytes.data() + bytes.size();
    // Everything in [line, from) is one line without its line feed.
    const char *from = bytes.data(), *line = from;
    std::size_t found = 0;
    while (found < most) {
        const char *at = literal.find(from, end);
        if (!at) return;
        const void *last_feed = ::memrchr(from, '\n', static_cast<std::size_t>(at - from));
        if (last_feed) line = static_cast<const char *>(last_feed) + 1;
        // The piece the match begins in, and the part of it that is shown
        // and matched: up to its first zero byte.
        const char *piece = line + (static_cast<std::size_t>(at - line) / piece_max) * piece_max;
        const char *piece_end = piece + std::min(piece_max, static_cast<std::size_t>(end - piece));
        if (const void *feed = std::memchr(at, '\n', static_cast<std::size_t>(piece_end - at)))
            piece_end = static_cast<const char *>(feed) + 1;
        const void *zero = std::memchr(piece, '\0', static_cast<std::size_t>(piece_end - piece));
        const char *shown_end = zero ? static_cast<const char *>(zero) : piece_end;
        // A match running past that end is none, and so is every later one
        // beginning in the same piece.
        if (at + literal.size() <= shown_end) {
            hits.lines.append(path).append(": ").append(piece, static_cast<std::size_t>(shown_end - piece));
            if (shown_end[-1] != '\n') hits.lines += '\n';
            hits.ends.push_back(hits.lines.size());
            ++found;
        }
        from = piece_end;
        if (piece_end[-1] == '\n') line = piece_end;
    }
}

void search_file(const char *path, const Literal &literal, std::size_t most, tw_buf *buffer, FileHits &hits) {
    OwnedBuf refusal; // why a file cannot be opened: search passes over it in silence
    struct stat st;
    Fd fd = open_seen_regular(path, O_RDONLY, st, refusal.get());
    if (!fd) return;
    const auto size = static_cast<std::size_t>(st.st_size);
    tw_buf_clear(buffer);
    if (size > file_limit || !read_within_limit(fd.get(), size, buffer)) {
        hits.too_large = true;
        return;
    }
    collect_hits(path, {buffer->data ? buffer->data : "", buffer->len}, literal, most, hits);
}

} // namespace tw
