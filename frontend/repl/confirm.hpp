// The operator's say before a tool that changes things: y runs it once, a
// runs it and every later call of that tool in this session, anything else
// (n, an empty line, Ctrl-C) refuses.
#pragma once

#include <set>
#include <string>

#include "repl/screen.hpp"

namespace repl {

class Confirm {
  public:
    Confirm(Screen &screen, const Style &style) : screen_(screen), style_(style) {}

    // The agent's confirm callback; ctx is the Confirm.
    static int ask(void *ctx, const char *tool, int flags, const char *arguments);

    // A new session starts with nothing allowed.
    void forget() { allowed_.clear(); }

  private:
    Screen &screen_;
    const Style &style_;
    std::set<std::string> allowed_;
};

} // namespace repl
