// The streamed output of one-shot mode.
#include "oneshot_stream.hpp"

#include <string>
#include <unistd.h>

namespace front {
namespace {

// As status lines begin.
constexpr const char kStatusPrefix[] = "tarnwick: ";

// Kinds of a streamed piece.
constexpr int kAnswer = 1;
// Kinds other than these two fall through on_delta without writing anything.
constexpr int kReasoning = 3;

} // namespace

// The answer stream skips pieces_ when standard output is not a terminal, so its bytes pass
// unchanged; the reasoning stream takes the visible path every time.
void StreamedLines::write(std::string_view piece) { put(made_visible_ ? pieces_.next(piece) : std::string(piece)); }

// The held-back rest goes first, because writing it can itself open a line; only then does
// line_open_ tell whether a line feed is due.
void StreamedLines::end_line() {
    if (made_visible_) put(pieces_.rest());
    if (line_open_) put("\n");
}

void StreamedLines::put(std::string_view text) {
    if (text.empty()) return;
    std::string lines;
    for (char c : text) {
        // The prefix waits for a line's first character, so text ending in a line feed leaves no
        // bare prefix behind. On the reasoning stream "a\nb" becomes "tarnwick: a" and "tarnwick:
        // b", and a following piece "c" continues the second line without a new prefix.
        if (!line_open_) lines += prefix_;
        lines += c;
        line_open_ = c != '\n';
    }
    std::fwrite(lines.data(), 1, lines.size(), out_);
    std::fflush(out_);
    // Empty pieces return before this, so an answer that never arrived leaves it false and
    // run_task prints the whole answer itself.
    wrote_ = true;
}

// earlier_ copies the options in the initialiser list, before the body overwrites the callbacks.
OneShotStream::OneShotStream(tw_agent_opts &opts)
    : opts_(opts), earlier_(opts), answer_(stdout, ::isatty(STDOUT_FILENO) != 0, ""),
      reasoning_(stderr, true, kStatusPrefix) {
    opts_.on_delta = on_delta;
    opts_.on_delta_ctx = this;
    opts_.on_tool = on_tool;
    opts_.on_tool_ctx = this;
}

// Puts back just the four replaced fields, so other changes made to the options during the task
// survive.
OneShotStream::~OneShotStream() {
    opts_.on_delta = earlier_.on_delta;
    opts_.on_delta_ctx = earlier_.on_delta_ctx;
    opts_.on_tool = earlier_.on_tool;
    opts_.on_tool_ctx = earlier_.on_tool_ctx;
}

void OneShotStream::finish() {
    reasoning_.end_line();
    answer_.end_line();
}

void OneShotStream::on_delta(void *ctx, int kind, const char *text) {
    auto *self = static_cast<OneShotStream *>(ctx);
    // The name of a tool call the model started is left to its status line.
    if (kind == kAnswer) {
        self->reasoning_.end_line();
        self->answer_.write(text ? text : "");
    } else if (kind == kReasoning) {
        self->answer_.end_line();
        self->reasoning_.write(text ? text : "");
    }
}

void OneShotStream::on_tool(void *ctx, const char *tool, const char *arguments) {
    auto *self = static_cast<OneShotStream *>(ctx);
    self->finish();
    // The earlier callback gets its own context, not this object, and runs after finish() so that
    // what it prints starts on a fresh line.
    if (self->earlier_.on_tool) self->earlier_.on_tool(self->earlier_.on_tool_ctx, tool, arguments);
}

} // namespace front
