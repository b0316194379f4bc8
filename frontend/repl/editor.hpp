// The prompt: line editing and a persistent history through libedit. A line
// that ends in a backslash continues on the next; Ctrl-C clears what was
// typed; Ctrl-D on an empty line ends the input.
#pragma once

#include <optional>
#include <string>

struct editline;
struct history;

namespace repl {

class Editor {
  public:
    // history_file may be empty: then nothing is kept between runs.
    explicit Editor(std::string history_file);
    ~Editor();
    Editor(const Editor &) = delete;
    Editor &operator=(const Editor &) = delete;

    // One input, its continuation lines joined by line feeds and without the
    // backslashes. prompt and continuation may hold escapes (shown, not
    // counted). nullopt at end of input, and when Ctrl-C at an empty line
    // follows within a second the press that cancelled a turn (then left()
    // is true).
    std::optional<std::string> read(const std::string &prompt, const std::string &continuation);
    bool left() const { return left_; }

  private:
    static char *prompt_text(struct editline *el);
    static unsigned char clear_line(struct editline *el, int ch);

    struct editline *el_ = nullptr;
    struct history *hist_ = nullptr;
    std::string history_file_;
    std::string prompt_;
    bool interrupted_ = false;
    bool left_ = false;
};

} // namespace repl
