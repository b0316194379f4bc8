// Content blocks to one user message. Images and audio are not offered in
// the capabilities, so an editor does not send them; any that come are left
// out rather than failing the turn.
#include "prompt_text.hpp"

namespace front::acp {
namespace {

std::string member(const mcp_json *block, const char *name) {
    const char *text = mcp_arg_string(block, name);
    return text ? text : "";
}

std::string block_text(const mcp_json *block) {
    const std::string type = member(block, "type");
    if (type == "text") return member(block, "text");
    if (type == "resource_link") {
        std::string name = member(block, "name");
        return "[" + (name.empty() ? member(block, "uri") : name) + "](" + member(block, "uri") + ")";
    }
    if (type == "resource") {
        const mcp_json *resource = mcp_arg(block, "resource");
        return "<" + member(resource, "uri") + ">\n" + member(resource, "text") + "\n</" + member(resource, "uri") +
               ">";
    }
    return "";
}

} // namespace

std::string prompt_text(const mcp_json *prompt) {
    std::string text;
    for (size_t i = 0; i < mcp_array_len(prompt); ++i) {
        std::string piece = block_text(mcp_array_at(prompt, i));
        if (piece.empty()) continue;
        if (!text.empty()) text += "\n";
        text += piece;
    }
    return text;
}

} // namespace front::acp
