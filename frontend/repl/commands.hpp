// Slash commands at the prompt: the built-in ones (/help, /quit, /new,
// /sessions, /resume, /model, /exit, /theme, /status, /mcp, /approval, /undo), then those plugins
// register in the host, then executable command scripts.
#pragma once

#include <string>

#include "repl/confirm.hpp"
#include "repl/screen.hpp"
#include "repl/style.hpp"
#include "startup.hpp"

namespace repl {

// What the loop does after a command.
enum class After { Prompt, Quit };

class Commands {
  public:
    Commands(front::App &app, Screen &screen, Style &style, Confirm &confirm)
        : app_(app), screen_(screen), style_(style), confirm_(confirm) {}

    // Whether the input is a command: "/" and a name of letters, digits, "-",
    // "_" and ".", then a blank or the end ("/usr/bin is?" is a task).
    static bool is_command(const std::string &input);

    // Runs one command line (the input without changes).
    After run(const std::string &input);

    // The counters and widgets in one line, shown after every turn.
    std::string status_line() const;

  private:
    void help();
    void sessions();
    void resume(const std::string &id);
    void new_session();
    void fork();
    void model(const std::string &name);
    void exit_to(const std::string &name);
    void theme(const std::string &name);
    void status();
    void compact();
    void mcp();
    void approval(const std::string &name);
    void undo(const std::string &count);
    void extension(const std::string &name, const std::string &args);
    bool use_endpoint(const std::string &endpoint, const std::string &model, const std::string &key_env);
    void say_lines(const std::string &text, const std::string &escape = "");

    front::App &app_;
    Screen &screen_;
    Style &style_;
    Confirm &confirm_;
    std::size_t earlier_bytes_ = 0; // sent through the transports /model and /exit replaced
    long earlier_cached_ = 0, earlier_reasoning_ = 0; // tokens those transports' replies reported
};

} // namespace repl
