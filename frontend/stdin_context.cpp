// Standard input attached to a one-shot task, within the read tool's bounds.
#include "stdin_context.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "bounded_text.hpp"
#include "startup.hpp"
#include "translate.hpp"

namespace front {
namespace {

// The bounds of one read of a file: its most lines, its most bytes of text,
// and how far it looks for a zero byte.
constexpr std::size_t kMostLines = 2000;
constexpr std::size_t kMostBytes = 65536;
constexpr std::size_t kBinaryProbe = 512;

bool piped_stdin() {
    struct stat st;
    if (::fstat(STDIN_FILENO, &st) != 0) return false;
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISREG(st.st_mode);
}

// The length of the head of text that holds its first lines lines.
std::size_t first_lines(const std::string &text, std::size_t lines) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < lines; ++n) {
        at = text.find('\n', at);
        if (at == std::string::npos) return text.size();
        ++at;
    }
    return at;
}

} // namespace

std::string with_stdin_context(const std::string &task) {
    if (!piped_stdin()) return task;
    std::string input;
    if (!read_bounded(STDIN_FILENO, kMostBytes, input)) {
        status(trf("status.stdin_unreadable", "standard input not attached: %s", std::strerror(errno)));
        return task;
    }
    if (input.find_first_not_of(" \t\r\n") == std::string::npos) return task;
    if (input.find('\0') < kBinaryProbe) {
        status(tr("status.stdin_binary", "standard input not attached: it is binary"));
        return task;
    }
    std::size_t shown = std::min(first_lines(input, kMostLines), cut_point(input, kMostBytes));
    std::string text = task + "\n\n# Standard input\n\n" + input.substr(0, shown);
    if (text.back() != '\n') text += '\n';
    if (shown < input.size()) {
        std::string_view head(input.data(), shown);
        auto line = std::count(head.begin(), head.end(), '\n') + 1;
        text += "[standard input: stopped at line " + std::to_string(line) + "]\n";
    }
    return text;
}

} // namespace front
