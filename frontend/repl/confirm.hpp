// The operator's say before a tool that changes things, one key press
// without Enter: y runs it once, a runs it and every later call of that tool
// in this session, any other key (n, Enter) refuses, and Ctrl-C refuses and
// cancels the turn.
#pragma once

#include <set>
#include <string>

#include "repl/screen.hpp"
#include "repl/typeahead.hpp"

namespace repl {

class Confirm {
  public:
    Confirm(Screen &screen, const Style &style, TypeAhead &typed) : screen_(screen), style_(style), typed_(typed) {}

    // The agent's confirm callback; ctx is the Confirm.
    static int ask(void *ctx, const char *tool, int flags, const char *arguments);

    // A yes-or-no question outside a tool call (y or j says yes).
    bool agree(const std::string &question);

    // A new session starts with nothing allowed.
    void forget() { allowed_.clear(); }

  private:
    // Shows the question and reads one key without Enter ('\0' at the end
    // of input or on Ctrl-C).
    char one_key(const std::string &question);

    Screen &screen_;
    const Style &style_;
    TypeAhead &typed_;
    std::set<std::string> allowed_;
};

} // namespace repl
