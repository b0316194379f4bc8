// Fuzzing the stream accumulator: the input is a received stream, fed to it
// line by line with each line feed attached, then finished. The finished
// reply's tool-call JSON must read back as the calls themselves (their
// ill-formed UTF-8 replaced).
#include <cstring>
#include <string_view>

#include "fuzz/support.hpp"
#include "fuzz/targets.hpp"
#include "libmcp.h"
#include "model/refusal.hpp"
#include "model/usage_details.hpp"
#include "platform/json.hpp"
#include "tarnwick.h"

namespace {

using twfuzz::require;

// The JSON carries a field as it is, or repaired when it is not UTF-8.
bool same(const char *json_text, const char *field) {
    if (!json_text || !field) return false;
    return twfuzz::valid_utf8(field) ? std::strcmp(json_text, field) == 0 : twfuzz::valid_utf8(json_text);
}

void check_reply(const tw_reply &reply) {
    require(reply.text != nullptr, "a finished reply has a text");
    require(reply.ncalls <= 8, "at most eight calls");
    if (reply.ncalls == 0) return;
    require(reply.calls && reply.tool_calls_json, "calls come with their JSON");
    tw::JsonTree calls(mcp_parse(reply.tool_calls_json));
    require(mcp_array_len(calls.get()) == reply.ncalls, "the call JSON holds every call");
    for (size_t i = 0; i < reply.ncalls; ++i) {
        const tw_tool_call &call = reply.calls[i];
        const mcp_json *element = mcp_array_at(calls.get(), i);
        const mcp_json *function = mcp_arg(element, "function");
        // Texts with a zero byte inside cannot be told apart; a NUL never
        // arrives in a line, so texts read back whole.
        require(same(mcp_arg_string(element, "id"), call.id), "the JSON carries the call's id");
        require(same(mcp_arg_string(function, "name"), call.name), "the JSON carries the call's name");
        require(same(mcp_arg_string(function, "arguments"), call.arguments), "the JSON carries the arguments");
    }
}

} // namespace

int fuzz_sse(const uint8_t *data, size_t size) {
    tw_sse *sse = tw_sse_new();
    require(sse != nullptr, "an accumulator");
    tw_buf delta{}, err{};
    std::string_view stream(reinterpret_cast<const char *>(data), size);
    while (!stream.empty()) {
        size_t end = stream.find('\n');
        end = end == std::string_view::npos ? stream.size() : end + 1;
        const std::string line(stream.substr(0, end));
        stream.remove_prefix(end);
        tw_buf_clear(&delta);
        int visible = tw_sse_line(sse, line.c_str(), &delta, &err);
        require(visible >= -1 && visible <= 1, "a line gives -1, 0 or 1");
        if (visible == 0) require(delta.len == 0, "a line with nothing visible adds no delta");
        for (size_t i = 0; i <= 8; ++i) tw_sse_tool_start(sse, i);
        long prompt = -1, completion = -1;
        require(tw_sse_usage(sse, &prompt, &completion) == (prompt > 0 || completion > 0), "usage says what it holds");
        tw_sse_done(sse);
        tw_buf_clear(&err);
        // What the curl transport reads of a data line beside the accumulator.
        if (line.rfind("data:", 0) == 0) {
            tw::model::UsageDetails d = tw::model::usage_details(tw::JsonTree(mcp_parse(line.c_str() + 5)).get());
            require(d.cached >= 0 && d.reasoning >= 0, "usage details are counts");
        }
        tw::model::delta_refusal(line);
    }
    tw_reply reply{};
    if (tw_sse_finish(sse, &reply, &err) == 0) check_reply(reply);
    tw_reply_free(&reply);
    tw_sse_free(sse);
    tw_buf_free(&delta);
    tw_buf_free(&err);
    return 0;
}
