// What a turn looks like at the terminal: answer text as it streams in,
// reasoning dimmed, each tool call with its arguments shortened, its
// observation summarised (diffs coloured), and a spinner while the model is
// asked (until the first byte of its reply) or a tool runs (naming it, with
// the seconds it has taken). Whatever the model, a tool or a server sent is
// shown with its control bytes made visible.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/visible.hpp"
#include "repl/style.hpp"

namespace repl {

// The width of the terminal on standard output; 80 when it cannot be told.
std::size_t terminal_columns();

class Screen {
  public:
    explicit Screen(const Style &style);
    ~Screen();
    Screen(const Screen &) = delete;
    Screen &operator=(const Screen &) = delete;

    // Around one agent turn: the spinner runs from begin_turn until the first
    // piece of the reply; end_turn stops it and finishes the last line.
    void begin_turn();
    void end_turn();
    // Whether answer text was streamed during the turn.
    bool streamed_answer() const { return streamed_answer_; }

    // A whole line of output, on a line of its own, painted with escape. The
    // text may come from anywhere: its control bytes are made visible.
    void line(const std::string &text, const std::string &escape = "");
    // A line the program composed itself, its own colour escapes in it.
    void painted_line(const std::string &text);
    // Words of that kind in as many lines as the terminal's width needs,
    // the lines after the first indented.
    void painted_words(const std::vector<std::string> &words, std::size_t indent = 0);
    // Text from anywhere the same way, broken at its blanks, each line
    // painted with escape.
    void wrapped(const std::string &text, const std::string &escape = "", std::size_t indent = 0);
    // Text without a line feed (a question the program composed, anything
    // from outside in it already made visible), the spinner stopped first.
    void ask(const std::string &text);
    // After the answer to a question: what the line shows of it (the
    // program's own text), then the line ends.
    void answered(const std::string &shown);
    // Starts the spinner again (after a question was answered, or before the
    // next request): for the tool told last, until its observation.
    void waiting();

    // The agent's callbacks; ctx is the Screen.
    static void on_delta(void *ctx, int kind, const char *text);
    static void on_tool(void *ctx, const char *tool, const char *arguments);
    static void on_observation(void *ctx, const char *tool, const char *observation);

  private:
    void spin();
    void start_spinner(const std::string &label);
    void waiting_locked();
    void stop_spinner_locked();
    void write_locked(const std::string &text);
    void finish_line_locked();
    void observation(const std::string &tool, const std::string &text);

    const Style &style_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::thread spinner_;
    bool quit_ = false;
    bool spinning_ = false;
    bool spinner_shown_ = false;
    std::string spinner_label_;
    std::string running_; // the tool between its call and its observation
    std::chrono::steady_clock::time_point running_since_;
    bool at_line_start_ = true;
    int last_kind_ = 0;
    bool streamed_answer_ = false;
    tw::VisiblePieces streamed_{tw::LineFeeds::Keep};
};

} // namespace repl
