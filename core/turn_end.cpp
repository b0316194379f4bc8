// Composing the line a turn without an answer leaves behind.
#include "core/turn_end.hpp"

#include "libmcp.h"
#include "platform/json.hpp"

namespace tw {
namespace {

constexpr std::size_t kTargetBytes = 60;
constexpr std::size_t kErrorBytes = 200;
constexpr std::size_t kListedChanges = 5;

// The arguments that say what a changing tool acted on: a file for write
// and edit, a command for run, a task for delegation.
constexpr const char *kTargets[] = {"path", "command", "task"};

// text on one line, every run of blanks and line breaks one blank, cut to
// at most max bytes with "..." at the end, never inside a UTF-8 character.
std::string one_short_line(std::string_view text, std::size_t max) {
    std::string line;
    for (char c : text) {
        bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (!blank) line += c;
        else if (!line.empty() && line.back() != ' ') line += ' ';
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line.size() <= max) return line;
    std::size_t cut = max - 3;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    return line.substr(0, cut) + "...";
}

} // namespace

std::string change_label(const char *tool, const char *arguments) {
    std::string label = tool;
    JsonTree args(mcp_parse(arguments));
    for (const char *name : kTargets) {
        const char *target = mcp_arg_string(args.get(), name);
        if (!target) continue;
        std::string shown = one_short_line(target, kTargetBytes);
        if (!shown.empty()) label += " " + shown;
        break;
    }
    return label;
}

std::string unanswered_note(bool cancelled, std::string_view error, const std::vector<std::string> &changes) {
    std::string note = "(";
    if (cancelled) {
        note += "cancelled";
    } else {
        std::string reason = one_short_line(error, kErrorBytes);
        note += "turn failed: " + (reason.empty() ? std::string("no reason given") : reason);
    }
    if (!changes.empty()) note += cancelled ? " after: " : "; after: ";
    for (std::size_t i = 0; i < changes.size() && i < kListedChanges; ++i) note += (i ? ", " : "") + changes[i];
    if (changes.size() > kListedChanges) note += " and " + std::to_string(changes.size() - kListedChanges) + " more";
    return note + ")";
}

} // namespace tw
