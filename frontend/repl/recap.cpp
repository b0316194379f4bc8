// The recap after --continue, --resume and /resume: each message under a
// label, at most a few lines of it, each cut to the terminal's width.
#include "repl/recap.hpp"

#include <string_view>

#include "one_line.hpp"
#include "repl/fill.hpp"
#include "translate.hpp"

namespace repl {
namespace {

// Counts user messages; whatever was said after each of them comes along.
constexpr int kExchanges = 2;
constexpr std::size_t kLinesPerMessage = 3;

// A null role becomes empty text and so matches neither role that is shown.
std::string_view role_of(const tw_msg &m) { return m.role ? m.role : ""; }

void show_message(Screen &screen, const Style &style, const std::string &label, std::string_view text) {
    const auto lines = lines_of(text);
    // Two blanks before the label and one after it make the 3, so later lines start under the
    // first one's text: "you:" gives 7 blanks. Measuring columns instead of bytes keeps this right
    // for translated labels with accents.
    const std::string indent(columns_taken(label) + 3, ' ');
    const std::size_t width = terminal_columns() - 1 - indent.size();
    for (std::size_t i = 0; i < lines.size() && i < kLinesPerMessage; ++i)
        screen.line((i == 0 ? "  " + label + " " : indent) + front::one_line(lines[i], width), style.dim);
    // Five lines show three and report two as hidden.
    if (lines.size() > kLinesPerMessage) {
        std::string hidden = std::to_string(lines.size() - kLinesPerMessage);
        screen.line(indent + front::trf("repl.more_lines", "... %s more line(s)", hidden.c_str()), style.dim);
    }
}

} // namespace

void show_recent(Screen &screen, const Style &style, const tw_conv &conv) {
    // Walks back from the end until the second user message is found, leaving from on it. With a
    // single user message the walk reaches index 0.
    std::size_t from = conv.count;
    int users = 0;
    while (from > 0 && users < kExchanges)
        if (role_of(conv.messages[--from]) == "user") ++users;
    // Returns before the heading, which would otherwise stand over nothing.
    if (users == 0) return;
    screen.line(front::tr("repl.recap", "where this session left off:"), style.dim);
    for (std::size_t i = from; i < conv.count; ++i) {
        const tw_msg &m = conv.messages[i];
        if (!m.content || !*m.content) continue;
        if (role_of(m) == "user") show_message(screen, style, front::tr("repl.recap.user", "you:"), m.content);
        else if (role_of(m) == "assistant")
            show_message(screen, style, front::tr("repl.recap.assistant", "tarnwick:"), m.content);
    }
}

} // namespace repl
