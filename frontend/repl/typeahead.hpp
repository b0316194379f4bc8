// Lines the operator types while a turn runs. Echo is off for the turn (the
// terminal stays in line mode, so Ctrl-C still cancels); each line ended with
// Enter is shown once and handed to the model before its next request.
#pragma once

#include <string>
#include <termios.h>
#include <vector>

#include "repl/screen.hpp"
#include "tarnwick.h"

namespace repl {

class TypeAhead {
  public:
    TypeAhead(Screen &screen, const Style &style) : screen_(screen), style_(style) {}
    ~TypeAhead() { end_turn(); }
    TypeAhead(const TypeAhead &) = delete;
    TypeAhead &operator=(const TypeAhead &) = delete;

    // Whether standard input is a terminal (else nothing is read during a turn).
    static bool available();
    void begin_turn();
    // Echo back on before the prompt; what was typed without Enter stays for it.
    void end_turn();

    // Takes the lines already ended with Enter out of the terminal's queue
    // for the next inject (in the next turn, when this one ends first):
    // before a question, so that none of them answers it.
    void hold();

    // The agent's inject callback; ctx is the TypeAhead.
    static int inject(void *ctx, tw_buf *buf);

  private:
    Screen &screen_;
    const Style &style_;
    bool muted_ = false;
    std::vector<std::string> held_;
};

// While a question waits for its key: no line mode and no echo, so one key
// press is read at once; Ctrl-C still raises SIGINT. Whatever was typed
// before the question and is still queued is dropped, and so is the rest of
// a key that sends several bytes (an arrow, a letter beyond ASCII).
class SingleKeys {
  public:
    SingleKeys();
    ~SingleKeys();
    SingleKeys(const SingleKeys &) = delete;
    SingleKeys &operator=(const SingleKeys &) = delete;

  private:
    termios saved_{};
    bool changed_ = false;
};

} // namespace repl
