// Rendering tools/call results: every content kind the protocol defines
// becomes text, since the model is handed nothing else.
#include "mcpclient/render.hpp"

#include <cstring>

#include "platform/json.hpp"
#include "platform/json_text.hpp"

namespace tw::mcpc {
namespace {

// A missing member becomes an empty string, because building a std::string from a null pointer is
// undefined.
std::string text_of(const mcp_json *v, const char *name) {
    const char *s = mcp_arg_string(v, name);
    return s ? s : "";
}

// Base64 of n characters decodes to about three quarters as many bytes.
std::size_t decoded_size(const std::string &base64) {
    std::size_t n = base64.size(), pad = 0;
    while (pad < n && pad < 2 && base64[n - 1 - pad] == '=') ++pad;
    // "QUJD" gives 4 / 4 * 3 = 3 bytes and "QQ==" gives 3 - 2 = 1. Padding is subtracted only when
    // the length is a multiple of four, so a lone "=" gives 0 instead of wrapping below zero.
    return n / 4 * 3 - (n % 4 == 0 ? pad : 0);
}

std::string render_item(const mcp_json *item) {
    std::string type = text_of(item, "type");
    if (type == "text") return text_of(item, "text");
    if (type == "image" || type == "audio")
        return "[" + type + " " + text_of(item, "mimeType") + ", " + std::to_string(decoded_size(text_of(item, "data"))) +
               " bytes]";
    if (type == "resource_link") {
        std::string name = text_of(item, "name");
        return "[resource " + text_of(item, "uri") + (name.empty() ? "" : " " + name) + "]";
    }
    if (type == "resource") {
        const mcp_json *r = mcp_arg(item, "resource");
        std::string shown = "[resource " + text_of(r, "uri") + "]";
        // Text wins when both text and blob are present, and an empty text still counts as
        // present.
        if (mcp_arg_string(r, "text")) return shown + "\n" + text_of(r, "text");
        if (mcp_arg_string(r, "blob"))
            return shown + " " + text_of(r, "mimeType") + ", " + std::to_string(decoded_size(text_of(r, "blob"))) + " bytes";
        return shown;
    }
    // A kind not handled above leaves its name as a trace: "video" reads "[video]", and an item
    // without a type reads "[content]".
    return "[" + (type.empty() ? std::string("content") : type) + "]";
}

} // namespace

void render_result(const mcp_json *result, std::string &out) {
    if (!result || result->kind != MCP_OBJECT) {
        out += "error: the server's reply has no result";
        return;
    }
    std::string shown;
    bool any_text = false;
    const mcp_json *content = mcp_arg(result, "content");
    for (std::size_t i = 0; i < mcp_array_len(content); ++i) {
        const mcp_json *item = mcp_array_at(content, i);
        any_text = any_text || text_of(item, "type") == "text";
        if (i) shown += "\n";
        shown += render_item(item);
    }
    const mcp_json *structured = mcp_arg(result, "structuredContent");
    // One text item, even an empty one, keeps structuredContent out. An image alone does not: its
    // note is followed by the JSON.
    if (!any_text && structured) shown += (shown.empty() ? "" : "\n") + json_text(structured);
    // Checked after rendering, so an error carries whatever content came with it. A success with
    // nothing to show appends nothing.
    if (mcp_arg_bool(result, "isError", 0) == 1) {
        out += "error: ";
        out += shown.empty() ? "the tool failed" : shown;
        return;
    }
    out += shown;
}

} // namespace tw::mcpc
