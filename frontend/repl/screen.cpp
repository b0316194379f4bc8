// The terminal output of a turn. The spinner runs on a thread of its own;
// one mutex orders its frames with the agent's callbacks, so a frame never
// lands in the middle of answer text.
#include "repl/screen.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "one_line.hpp"
#include "translate.hpp"

namespace repl {
namespace {

constexpr std::size_t kObservationLines = 4;
constexpr std::size_t kDiffLines = 40;
constexpr std::size_t kArgumentChars = 120;
constexpr const char *kFrames[] = {"|", "/", "-", "\\"};
// Back to the line start, then erase the whole line.
constexpr const char *kEraseLine = "\r\x1b[K";

// The size is asked for on each call, so a resized window counts from the next output on. A failed
// query, or a width of 20 or less, gives 80.
std::size_t columns() {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
    return 80;
}

// The views point into text, so it must outlive them. "a\n\nb" gives "a", an empty line and "b";
// "a\n" gives just "a".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool shows_diff(const std::string &tool, const std::string &text) {
    return (tool == "write" || tool == "edit") && text.find("\n--- a/") != std::string::npos;
}

} // namespace

Screen::Screen(const Style &style) : style_(style) {
    // Without a terminal no thread starts, and start_spinner() takes the unjoinable thread as its
    // sign to do nothing.
    if (::isatty(STDOUT_FILENO)) spinner_ = std::thread([this] { spin(); });
}

Screen::~Screen() {
    {
        // Setting the flag under the mutex keeps the spinner thread from checking it, missing the
        // wake-up and then sleeping on, which would hang the join.
        std::lock_guard<std::mutex> lock(mu_);
        quit_ = true;
    }
    wake_.notify_all();
    // The thread uses this object's members, so it has to end before they are destroyed.
    if (spinner_.joinable()) spinner_.join();
}

void Screen::spin() {
    // Ctrl-C is handled on the thread running the turn, never on this one.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    // The mask belongs to this thread alone, so the signal goes to a thread that has not blocked
    // it and can interrupt a system call waiting there.
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
    // The lock is held while a frame is drawn and given up only inside the two waits; that is when
    // the callbacks get to write.
    std::unique_lock<std::mutex> lock(mu_);
    for (unsigned frame = 0; !quit_; ++frame) {
        if (!spinning_) {
            wake_.wait(lock, [this] { return quit_ || spinning_; });
            continue;
        }
        // The cursor goes back to the line start after each frame: whatever
        // another process writes to the terminal (curl's error line) then
        // covers the frame instead of running on after it.
        std::string text = std::string(kEraseLine) +
                           style_.paint(style_.dim, std::string(kFrames[frame % 4]) + " " + spinner_label_) + "\r";
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
        // Tells stop_spinner_locked() that there is a frame on the line to erase.
        spinner_shown_ = true;
        // Sets the pace at about ten frames a second. An early wake-up does no harm: the loop
        // checks both flags again before it draws.
        wake_.wait_for(lock, std::chrono::milliseconds(100));
    }
}

// The caller must hold mu_. The old frame goes first and any unfinished text line is ended,
// because each frame erases the whole line it is drawn on.
void Screen::start_spinner(const std::string &label) {
    if (!spinner_.joinable()) return;
    stop_spinner_locked();
    finish_line_locked();
    spinner_label_ = label;
    spinning_ = true;
    wake_.notify_all();
}

// The caller must hold mu_, so no frame can follow the erase. Nothing is erased unless a frame was
// drawn, since the line may hold streamed text.
void Screen::stop_spinner_locked() {
    spinning_ = false;
    if (!spinner_shown_) return;
    std::fputs(kEraseLine, stdout);
    spinner_shown_ = false;
}

void Screen::write_locked(const std::string &text) {
    // Empty text leaves the spinner turning and the line state as it was; back() below also needs
    // at least one character.
    if (text.empty()) return;
    stop_spinner_locked();
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Streamed pieces often end without a line feed, so they would otherwise sit in the buffer of
    // a line-buffered terminal.
    std::fflush(stdout);
    at_line_start_ = text.back() == '\n';
}

void Screen::finish_line_locked() {
    write_locked(streamed_.rest()); // a character the stream never finished
    if (!at_line_start_) write_locked("\n");
}

void Screen::begin_turn() {
    std::lock_guard<std::mutex> lock(mu_);
    streamed_answer_ = false;
    // Zero stands for no text yet, so the first piece of the turn does not count as a change of
    // kind.
    last_kind_ = 0;
    start_spinner(front::tr("repl.thinking", "thinking"));
}

void Screen::end_turn() {
    std::lock_guard<std::mutex> lock(mu_);
    stop_spinner_locked();
    finish_line_locked();
    std::fflush(stdout);
}

void Screen::line(const std::string &text, const std::string &escape) {
    // Control bytes are made visible before painting; the other way round, the style's own escapes
    // would be shown as text.
    painted_line(style_.paint(escape, tw::visible(text, tw::LineFeeds::Keep)));
}

// Takes text that already holds its escapes and writes it as it is, so foreign text belongs in
// line() instead.
void Screen::painted_line(const std::string &text) {
    std::lock_guard<std::mutex> lock(mu_);
    stop_spinner_locked();
    finish_line_locked();
    write_locked(text + "\n");
}

void Screen::ask(const std::string &text) {
    std::lock_guard<std::mutex> lock(mu_);
    stop_spinner_locked();
    finish_line_locked();
    // No line feed follows, so the cursor stays behind the question for the answer.
    write_locked(text);
}

void Screen::answered(bool line_ended) {
    std::lock_guard<std::mutex> lock(mu_);
    at_line_start_ = line_ended;
}

void Screen::waiting() {
    std::lock_guard<std::mutex> lock(mu_);
    start_spinner(front::tr("repl.thinking", "thinking"));
}

void Screen::on_delta(void *ctx, int kind, const char *text) {
    auto *self = static_cast<Screen *>(ctx);
    std::lock_guard<std::mutex> lock(self->mu_);
    if (kind == 2) {
        // A tool call has started; its arguments are still arriving.
        std::string tool = tw::visible(text ? text : "", tw::LineFeeds::Show);
        self->start_spinner(front::trf("repl.calling", "calling %s", tool.c_str()));
        return;
    }
    // A switch between kinds, such as from dimmed text (3) to the answer (1), starts a new line.
    if (kind != self->last_kind_ && self->last_kind_ != 0) self->finish_line_locked();
    self->last_kind_ = kind;
    // The turn in repl.cpp reads this to decide whether it still has to print the final answer.
    if (kind == 1) self->streamed_answer_ = true;
    std::string shown = self->streamed_.next(text ? text : "");
    // The piece may hold only the start of a character, which streamed_ keeps for the next call;
    // the spinner goes on meanwhile.
    if (shown.empty()) return;
    self->write_locked(kind == 3 ? self->style_.paint(self->style_.dim, shown) : shown);
}

void Screen::on_tool(void *ctx, const char *tool, const char *arguments) {
    auto *self = static_cast<Screen *>(ctx);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->stop_spinner_locked();
    self->finish_line_locked();
    // Text after the tool call starts afresh, whatever kind came before it.
    self->last_kind_ = 0;
    std::string name = tw::visible(tool ? tool : "", tw::LineFeeds::Show);
    std::string args = front::one_line(arguments ? arguments : "", kArgumentChars);
    self->write_locked(self->style_.paint(self->style_.accent, "[" + name + "]") + " " +
                       self->style_.paint(self->style_.soft, args) + "\n");
}

void Screen::on_observation(void *ctx, const char *tool, const char *observation) {
    auto *self = static_cast<Screen *>(ctx);
    // Takes mu_ and releases it before waiting() takes it again. Locking here as well would
    // deadlock, as the mutex is not recursive.
    self->observation(tool ? tool : "", observation ? observation : "");
    self->waiting();
}

void Screen::observation(const std::string &tool, const std::string &text) {
    std::lock_guard<std::mutex> lock(mu_);
    stop_spinner_locked();
    finish_line_locked();
    // The 4 columns are the "  | " or "  ! " in front of each line: 80 columns leave 76 for text.
    const std::size_t width = columns() > 8 ? columns() - 4 : 76;
    // Failure is read from the text alone: it must begin with "error". Such text gets the short
    // limit even from a tool that shows diffs.
    const bool failed = text.rfind("error", 0) == 0;
    const bool diff = !failed && shows_diff(tool, text);
    const auto lines = lines_of(text);
    const std::size_t limit = diff ? kDiffLines : kObservationLines;
    std::string out;
    if (lines.empty()) out += "  " + style_.paint(style_.dim, front::tr("repl.no_output", "(no output)")) + "\n";
    for (std::size_t i = 0; i < lines.size() && i < limit; ++i) {
        std::string shown = front::one_line(lines[i], width);
        std::string escape = style_.dim;
        if (failed) {
            escape = style_.error;
        } else if (diff && i > 0) {
            // Hunk and file headers are tested before the single signs, or "+++" and "---" would
            // be coloured as added and removed lines.
            if (shown.rfind("@@", 0) == 0) escape = style_.hunk;
            else if (shown.rfind("+++", 0) == 0 || shown.rfind("---", 0) == 0) escape = style_.dim;
            else if (shown[0] == '+') escape = style_.added;
            else if (shown[0] == '-') escape = style_.removed;
            else escape.clear();
        }
        out += std::string(failed ? "  ! " : "  | ") + style_.paint(escape, shown) + "\n";
    }
    // Six lines of plain output show four and report two more; a diff of six lines is shown whole.
    if (lines.size() > limit) {
        std::string hidden = std::to_string(lines.size() - limit);
        std::string more = front::trf("repl.more_lines", "... %s more line(s)", hidden.c_str());
        out += "  | " + style_.paint(style_.dim, more) + "\n";
    }
    write_locked(out);
}

} // namespace repl
