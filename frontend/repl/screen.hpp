// What a turn looks like at the terminal: answer text as it streams in,
// reasoning dimmed, each tool call with its arguments shortened, its
// observation summarised (diffs coloured), and a spinner until the first
// byte of a reply arrives. Whatever the model, a tool or a server sent is
// shown with its control bytes made visible.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/visible.hpp"
#include "repl/style.hpp"

namespace repl {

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
    // Text without a line feed (a question the program composed, anything
    // from outside in it already made visible), the spinner stopped first.
    void ask(const std::string &text);
    // After the answer to a question: whether the terminal's echo of the
    // operator's Enter already ended the line.
    void answered(bool line_ended);
    // Starts the spinner again (after a question was answered).
    void waiting();

    // The agent's callbacks; ctx is the Screen.
    static void on_delta(void *ctx, int kind, const char *text);
    static void on_tool(void *ctx, const char *tool, const char *arguments);
    static void on_observation(void *ctx, const char *tool, const char *observation);

  private:
    void spin();
    void start_spinner(const std::string &label);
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
    bool at_line_start_ = true;
    int last_kind_ = 0;
    bool streamed_answer_ = false;
    tw::VisiblePieces streamed_{tw::LineFeeds::Keep};
};

} // namespace repl
