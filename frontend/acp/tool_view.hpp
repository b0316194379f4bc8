// How a tool call is shown in the editor: a title, one of the editor's kinds
// of tool (read, edit, delete, move, search, execute, fetch, think, other)
// and, for the file tools, the file it touches.
#pragma once

#include <optional>
#include <string>

namespace front::acp {

struct ToolView {
    std::string title; // "read notes.txt", "run make test"
    std::string kind;
    std::string path; // the file or folder named, "" when none
    bool changes_file = false; // write and edit: the editor is shown a diff
};

// The text value of key in a tool's arguments; a plain, non-JSON arguments
// text is the value of every key. nullopt when it is missing.
std::optional<std::string> tool_argument(const char *arguments, const char *key);

// The view of a call of tool with its arguments text (JSON or plain).
ToolView view_tool(const char *tool, const char *arguments);

} // namespace front::acp
