// Fuzzing what the editor mode reads out of an editor's requests: the text
// as the params of session/prompt and session/new, and its "tool" and
// "arguments" members as a tool call the model made. The prompt becomes one
// text, the MCP servers an mcpServers file that reads back as JSON with one
// member per named server, and a tool call a one-line title with one of the
// editor's kinds.
#include <cstring>
#include <set>
#include <string>

#include "frontend/acp/mcp_list.hpp"
#include "frontend/acp/prompt_text.hpp"
#include "frontend/acp/tool_view.hpp"
#include "fuzz/support.hpp"
#include "fuzz/targets.hpp"
#include "platform/json.hpp"

namespace {

using twfuzz::require;

const char *const kKinds[] = {"read", "edit", "delete", "move", "search", "execute", "fetch", "think", "other"};

bool known_kind(const std::string &kind) {
    for (const char *k : kKinds)
        if (kind == k) return true;
    return false;
}

} // namespace

int fuzz_acp_params(const uint8_t *data, size_t size) {
    const std::string text = twfuzz::text_of(data, size);
    tw::JsonTree params(mcp_parse(text.c_str()));
    front::acp::prompt_text(mcp_arg(params.get(), "prompt"));

    const mcp_json *servers = mcp_arg(params.get(), "mcpServers");
    const std::string file = front::acp::mcp_file_text(servers, {});
    std::set<std::string> names;
    for (size_t i = 0; i < mcp_array_len(servers); ++i)
        if (const char *name = mcp_arg_string(mcp_array_at(servers, i), "name")) names.insert(name);
    if (!file.empty()) {
        tw::JsonTree read_back(mcp_parse(file.c_str()));
        const mcp_json *declared = mcp_arg(read_back.get(), "mcpServers");
        require(declared && declared->kind == MCP_OBJECT, "the servers read back as an mcpServers object");
        // Names cut at a zero byte may coincide; the file never has more.
        require(declared->count >= 1 && declared->count <= mcp_array_len(servers), "one member per server");
    } else {
        require(names.empty(), "named servers are not dropped");
    }

    const char *tool = mcp_arg_string(params.get(), "tool");
    const char *arguments = mcp_arg_string(params.get(), "arguments");
    front::acp::ToolView view = front::acp::view_tool(tool ? tool : text.c_str(), arguments ? arguments : text.c_str());
    require(known_kind(view.kind), "the kind is one the editor knows");
    require(view.title.find('\n') == std::string::npos, "the title is one line");
    return 0;
}
