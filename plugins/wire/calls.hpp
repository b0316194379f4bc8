// Tool calls between a native API and the conversation. The conversation
// keeps an assistant's calls as the chat-completions array
// ([{"id","type":"function","function":{"name","arguments"}}]), whichever
// transport produced them, so that a session goes on over any transport.
#pragma once

#include <string>
#include <vector>

#include "tarnwick.h"

namespace wire {

struct Call {
    std::string id;
    std::string name;
    std::string arguments; // JSON object text
};

// The calls of a stored tool-call array; those without an id or a name are
// left out, and so is an array that cannot be read.
std::vector<Call> stored_calls(const char *tool_calls_json);

// The reply's answer and calls: text, calls, their array for the
// conversation. False when memory runs out.
bool fill_reply(tw_reply *reply, const std::string &text, const std::vector<Call> &calls);

// text as a JSON string literal, quotes included.
std::string quoted(const std::string &text);

// A tool's parameter schema, or an open object for a tool without one.
const char *tool_schema(const tw_tool &tool);

} // namespace wire
