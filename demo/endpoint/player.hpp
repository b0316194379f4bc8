// The demo model: a script of turns, each a few tool calls and an answer,
// played back as chat-completions replies, whole or streamed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/http_server.hpp"

namespace demo {

struct Step {
    enum Kind { Tool, Answer } kind;
    std::string name;      // Tool: the tool to call
    std::string text;      // Tool: the arguments JSON; Answer: the answer text
    std::string reasoning; // from a preceding "think" line
};

using Turn = std::vector<Step>; // tool steps, then one answer

// Reads a script. Lines: "# comment", "think TEXT", "tool NAME ARGUMENTS",
// "answer TEXT" (ends a turn; "\n" stands for a line break). False with a
// message naming the line when one cannot be read.
bool parse_script(std::string_view text, std::vector<Turn> &turns, std::string &error);

// Answers requests from the script: a request whose last message is the
// user's starts the next turn (the script starts over when it runs out), a
// request that brings a tool's output takes the turn's next step. In an
// answer, {observation} stands for the last tool output the agent sent and
// {user} for the user's last message.
class Player {
  public:
    Player(std::vector<Turn> turns, int delay_ms) : turns_(std::move(turns)), delay_ms_(delay_ms) {}
    twtest::HttpReply reply(const twtest::HttpRequest &request);

  private:
    std::vector<Turn> turns_;
    int delay_ms_;
    std::size_t turn_ = 0, step_ = 0;
    bool started_ = false;
    unsigned calls_ = 0;
};

} // namespace demo
