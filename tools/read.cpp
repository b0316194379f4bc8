// The read tool: a window of a text file as numbered lines, with a note
// saying where it stopped; files with a zero byte near the start are refused
// as binary.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "platform/boundary.hpp"
#include "platform/fail.hpp"
#include "platform/fd.hpp"
#include "platform/lines.hpp"
#include "tools/arguments.hpp"
#include "tools/builtin.hpp"
#include "tools/files.hpp"

namespace tw {
namespace {

constexpr std::size_t binary_probe = 512;
constexpr std::size_t piece_area = 2048; // pieces of at most 2047 bytes
constexpr int default_limit = 200;
constexpr int most_lines = 2000;
constexpr std::size_t text_per_call = 65536;

// The first bytes of the open file, read without moving its offset.
std::string probe(int fd) {
    std::string head(binary_probe, '\0');
    ssize_t n;
    do {
        n = ::pread(fd, head.data(), head.size(), 0);
    } while (n < 0 && errno == EINTR);
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return head;
}

} // namespace

int tool_read(const char *arguments, tw_buf *out, void *) {
    return guarded(-1, [&] {
        Arguments args(arguments);
        const char *path = args.text("path");
        if (args.refused(out)) return 0;
        if (!path) {
            append(out, "error: 'path' is required");
            return 0;
        }

        int offset = args.integer("offset", 1);
        int limit = args.integer("limit", default_limit);
        if (offset < 1) offset = 1;
        if (limit < 1 || limit > most_lines) limit = most_lines;

        Fd fd = open_regular(path, O_RDONLY, out);
        if (!fd) return 0;
        const std::string head = probe(fd.get());
        if (head.find('\0') != std::string::npos) {
            appendf(out, "error: %s is binary (%zu bytes read)", path, head.size());
            return 0;
        }
        LineFile file;
        if (!file.adopt(std::move(fd))) {
            appendf(out, "error: %s: %s", path, std::strerror(errno));
            return 0;
        }

        // Each piece of a long line takes a number of its own; a zero byte
        // ends the piece as shown.
        std::string piece;
        int number = 0, shown = 0;
        std::size_t shown_bytes = 0;
        while (file.next(piece, piece_area)) {
            if (++number < offset) continue;
            std::size_t bytes = std::strlen(piece.c_str());
            if (shown == limit || shown_bytes + bytes > text_per_call) {
                appendf(out, "[%s: stopped at line %d]\n", path, number);
                return 0;
            }
            appendf(out, "%6d\t%s", number, piece.c_str());
            ++shown;
            shown_bytes += bytes;
        }
        if (shown == 0 && number < offset)
            appendf(out, "[%s: no lines at offset %d (file has %d)]\n", path, offset, number);
        return 0;
    });
}

} // namespace tw
