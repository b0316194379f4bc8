// Fuzzing the readers of the native APIs' event streams: the input is the
// data of a stream's events, one event per line, handed to the anthropic and
// the responses reader in turn; a stream read to its end is finished. A
// finished reply has a text, and its tool-call JSON reads back as its calls.
#include <cstring>
#include <string_view>

#include "anthropic/message_reading.hpp"
#include "fuzz/support.hpp"
#include "fuzz/targets.hpp"
#include "libmcp.h"
#include "platform/json.hpp"
#include "responses/response_reading.hpp"
#include "tarnwick.h"

namespace {

using twfuzz::require;

void check_reply(const tw_reply &reply) {
    require(reply.text != nullptr, "a finished reply has a text");
    require(reply.status == 200, "a finished reply is a usable one");
    if (reply.ncalls == 0) return;
    tw::JsonTree calls(mcp_parse(reply.tool_calls_json));
    require(mcp_array_len(calls.get()) == reply.ncalls, "the call JSON holds every call");
    for (size_t i = 0; i < reply.ncalls; ++i) {
        const mcp_json *function = mcp_arg(mcp_array_at(calls.get(), i), "function");
        const char *name = mcp_arg_string(function, "name");
        require(name && reply.calls[i].name, "every call has a name");
        if (twfuzz::valid_utf8(reply.calls[i].name))
            require(std::strcmp(name, reply.calls[i].name) == 0, "the JSON carries the call's name");
    }
}

void check_delta(void *, int kind, const char *text) {
    require(kind >= 1 && kind <= 3 && text && *text, "a delta has a kind and a text");
}

template <class Reading> void read_events(std::string_view stream) {
    tw_buf err{};
    Reading reading(&err, check_delta, nullptr);
    bool whole = true;
    while (whole && !stream.empty()) {
        size_t end = stream.find('\n');
        std::string_view event = stream.substr(0, end);
        stream.remove_prefix(end == std::string_view::npos ? stream.size() : end + 1);
        whole = reading.event(event);
        require(whole || err.len > 0, "a stopped stream says why");
    }
    tw_reply reply{};
    if (whole) {
        int rc = reading.finish(&reply);
        require(rc == 0 || err.len > 0, "an unusable stream says why");
        if (rc == 0) check_reply(reply);
    }
    tw_reply_free(&reply);
    tw_buf_free(&err);
}

} // namespace

int fuzz_native_events(const uint8_t *data, size_t size) {
    std::string_view stream(reinterpret_cast<const char *>(data), size);
    read_events<anthropic::MessageReading>(stream);
    read_events<responses::ResponseReading>(stream);
    return 0;
}
