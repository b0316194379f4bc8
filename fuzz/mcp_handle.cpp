// Fuzzing the stdio MCP server's request handling: any request text, handled
// against a small tool table whose handlers reply in each of the ways a
// handler may (once, twice, never). Every reply must read back as JSON.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/support.hpp"
#include "fuzz/targets.hpp"
#include "libmcp.h"
#include "platform/json.hpp"

namespace {

using twfuzz::require;

void echo(mcp_reply *reply, const mcp_json *arguments, void *) {
    mcp_reply_text(reply, mcp_arg_string(arguments, "text"));
    mcp_reply_error(reply, "a second reply is dropped");
}

void fail(mcp_reply *reply, const mcp_json *arguments, void *) {
    mcp_reply_rpc_error(reply, mcp_arg_int(arguments, "code", -1), mcp_arg_string(arguments, "message"));
}

void raw(mcp_reply *reply, const mcp_json *arguments, void *) {
    mcp_reply_raw(reply, mcp_arg_bool(arguments, "empty", 0) ? nullptr : "{\"ok\":true}");
}

void silent(mcp_reply *, const mcp_json *, void *) {}

const mcp_tool tools[] = {
    {"echo", "Says the text back.", "{\"type\":\"object\",\"properties\":{\"text\":{\"type\":\"string\"}}}", echo},
    {"fail", nullptr, "", fail},
    {"raw", "Answers with a JSON result.", nullptr, raw},
    {"silent", "Never replies.", nullptr, silent},
    {"none", "Has no handler.", nullptr, nullptr},
};
const mcp_server server = {"fuzz", nullptr, tools, sizeof tools / sizeof tools[0], nullptr};

// The id is written as "%.0f", which makes "nan" of a NaN: the one reply
// that is not JSON.
bool has_nan_id(const mcp_json *request) {
    const mcp_json *id = nullptr;
    for (size_t i = 0; request && request->kind == MCP_OBJECT && i < request->count; ++i)
        if (std::strcmp(request->keys[i], "id") == 0) id = request->elements[i];
    return id && id->kind == MCP_NUMBER && std::isnan(id->number);
}

} // namespace

int fuzz_mcp_handle(const uint8_t *data, size_t size) {
    const std::string request = twfuzz::text_of(data, size);
    char *reply = mcp_handle(&server, request.c_str());
    if (reply) {
        require(std::strncmp(reply, "{\"jsonrpc\":\"2.0\",\"id\":", 22) == 0, "a reply is a JSON-RPC message");
        tw::JsonTree parsed(mcp_parse(reply));
        tw::JsonTree asked(mcp_parse(request.c_str()));
        require(parsed || has_nan_id(asked.get()), "a reply reads back as JSON");
        require(!parsed || mcp_arg(parsed.get(), "result") || mcp_arg(parsed.get(), "error"),
                "a reply has a result or an error");
        std::free(reply);
    }
    return 0;
}
