// Lines the operator types while a turn runs. Echo is off for the turn (the
// terminal stays in line mode, so Ctrl-C still cancels); each line ended with
// Enter is shown once and handed to the model before its next request.
#pragma once

#include <termios.h>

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

    // The agent's inject callback; ctx is the TypeAhead.
    static int inject(void *ctx, tw_buf *buf);

  private:
    Screen &screen_;
    const Style &style_;
    bool muted_ = false;
};

// Echo on while an answer to a question is typed during a turn.
class EchoOn {
  public:
    EchoOn();
    ~EchoOn();
    EchoOn(const EchoOn &) = delete;
    EchoOn &operator=(const EchoOn &) = delete;

  private:
    termios saved_{};
    bool changed_ = false;
};

} // namespace repl
