// Reading the stored tool-call array and filling a reply's calls.
#include "wire/calls.hpp"

#include <cstdlib>
#include <cstring>

#include "libmcp.h"
#include "platform/json.hpp"
#include "platform/json_text.hpp"

namespace wire {
namespace {

// The extra byte carries the terminator. Null means no memory, which fill_reply turns into false.
char *copy(const std::string &text) {
    char *c = static_cast<char *>(std::malloc(text.size() + 1));
    if (c) std::memcpy(c, text.c_str(), text.size() + 1);
    return c;
}

// Arguments go in as a JSON string, not as a nested object: {"a":1} is written "{\"a\":1}".
// stored_calls reads them back the same way.
std::string call_array(const std::vector<Call> &calls) {
    std::string json = "[";
    for (const Call &c : calls) {
        if (json.size() > 1) json += ",";
        json += "{\"id\":" + quoted(c.id) + ",\"type\":\"function\",\"function\":{\"name\":" + quoted(c.name) +
                ",\"arguments\":" + quoted(c.arguments) + "}}";
    }
    return json + "]";
}

} // namespace

std::string quoted(const std::string &text) { return tw::json_string(text.c_str()); }

const char *tool_schema(const tw_tool &tool) {
    return tool.schema ? tool.schema : "{\"type\":\"object\",\"properties\":{},\"additionalProperties\":true}";
}

std::vector<Call> stored_calls(const char *tool_calls_json) {
    std::vector<Call> calls;
    // A null argument leaves root empty, and the loop does not run. The strings found below belong
    // to the tree; each Call takes its own copies before the tree goes.
    tw::JsonTree root(tool_calls_json ? mcp_parse(tool_calls_json) : nullptr);
    for (std::size_t i = 0; root && i < mcp_array_len(root.get()); ++i) {
        const mcp_json *call = mcp_array_at(root.get(), i);
        const mcp_json *function = mcp_arg(call, "function");
        const char *id = mcp_arg_string(call, "id");
        const char *name = mcp_arg_string(function, "name");
        const char *arguments = mcp_arg_string(function, "arguments");
        if (id && name) calls.push_back({id, name, arguments && *arguments ? arguments : "{}"});
    }
    return calls;
}

// Calls are stored at reply->ncalls, so it must be 0 on entry. On false, whatever was already
// allocated stays in reply.
bool fill_reply(tw_reply *reply, const std::string &text, const std::vector<Call> &calls) {
    reply->text = copy(text);
    if (!reply->text) return false;
    if (calls.empty()) return true;
    reply->calls = static_cast<tw_tool_call *>(std::calloc(calls.size(), sizeof(tw_tool_call)));
    if (!reply->calls) return false;
    for (const Call &c : calls) {
        // The slot is counted before its strings are copied. If a copy fails, calloc has left the
        // remaining fields null, so the counted slot can still be examined.
        tw_tool_call &slot = reply->calls[reply->ncalls++];
        if (!(slot.id = copy(c.id)) || !(slot.name = copy(c.name)) || !(slot.arguments = copy(c.arguments)))
            return false;
    }
    reply->tool_calls_json = copy(call_array(calls));
    return reply->tool_calls_json != nullptr;
}

} // namespace wire
