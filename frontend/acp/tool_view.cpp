// Tool kinds by name: the built-in tools by their exact names, the tools of
// plugins and MCP servers by the words their names carry.
#include "tool_view.hpp"

#include <cstring>
#include <string_view>

#include "one_line.hpp"
#include "platform/json.hpp"

namespace front::acp {
namespace {

constexpr size_t kTitleChars = 80;

const struct {
    const char *name;
    const char *kind;
    const char *argument; // shown after the name in the title
} kBuiltin[] = {
    {"read", "read", "path"},       {"write", "edit", "path"},    {"edit", "edit", "path"},
    {"list", "search", "path"},     {"search", "search", "pattern"}, {"run", "execute", "command"},
    {"folder_history", "search", nullptr}, {"memory_search", "search", "query"},
};

// Words in other tools' names ("fs__move_file", "web_fetch") and their kinds,
// the first match counting.
const struct {
    const char *word;
    const char *kind;
} kWords[] = {{"delete", "delete"}, {"remove", "delete"}, {"move", "move"},   {"rename", "move"},
              {"fetch", "fetch"},   {"http", "fetch"},    {"think", "think"}, {"search", "search"},
              {"find", "search"},   {"grep", "search"},   {"read", "read"},   {"write", "edit"},
              {"edit", "edit"},     {"exec", "execute"},  {"run", "execute"}};

} // namespace

std::optional<std::string> tool_argument(const char *arguments, const char *key) {
    if (!arguments) return std::nullopt;
    tw::JsonTree root(mcp_parse(arguments));
    // A plain text is the value of every key, as the tools themselves take it.
    if (!root || root->kind != MCP_OBJECT) return std::string(arguments);
    const char *value = mcp_arg_string(root.get(), key);
    if (!value) return std::nullopt;
    return std::string(value);
}

ToolView view_tool(const char *tool, const char *arguments) {
    std::string_view name = tool ? tool : "";
    const char *args = arguments ? arguments : "";
    // The name is the model's: any text, even for a tool that does not exist.
    ToolView view{one_line(name, kTitleChars), "other", "", false};
    for (const auto &b : kBuiltin) {
        if (name != b.name) continue;
        view.kind = b.kind;
        std::string shown = b.argument ? tool_argument(args, b.argument).value_or("") : "";
        if (std::strcmp(b.kind, "read") == 0 || std::strcmp(b.kind, "edit") == 0 || name == "list")
            view.path = shown;
        view.changes_file = name == "write" || name == "edit";
        if (!shown.empty()) view.title += " " + one_line(shown, kTitleChars);
        return view;
    }
    for (const auto &w : kWords)
        if (name.find(w.word) != std::string_view::npos) {
            view.kind = w.kind;
            break;
        }
    return view;
}

} // namespace front::acp
