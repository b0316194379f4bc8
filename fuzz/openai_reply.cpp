// Fuzzing the reader of whole chat-completions replies: any body, read into
// a reply that is then released.
#include <cstring>
#include <string>

#include "fuzz/support.hpp"
#include "fuzz/targets.hpp"
#include "tarnwick.h"

// Copies the input into a zero-terminated string, has tw_openai_reply read it into a zeroed reply
// and error buffer, checks what each outcome must leave behind, and releases both whichever way it
// went.
int fuzz_openai_reply(const uint8_t *data, size_t size) {
    using twfuzz::require;
    const std::string body = twfuzz::text_of(data, size);
    tw_reply reply{};
    tw_buf err{};
    if (tw_openai_reply(body.c_str(), &reply, &err) == 0) {
        require(reply.text != nullptr, "a reply has a text");
        require(reply.ncalls == 0 || reply.calls != nullptr, "calls are there when counted");
        for (size_t i = 0; i < reply.ncalls; ++i)
            require(reply.calls[i].id && reply.calls[i].name && reply.calls[i].arguments, "every call has its texts");
        // A null text is skipped, even beside counted calls. An empty one fails on raw[0], before
        // strlen minus 1 can wrap around.
        if (const char *raw = reply.tool_calls_json)
            require(raw[0] == '[' && raw[std::strlen(raw) - 1] == ']', "the raw call text is a bracketed array");
    } else {
        require(err.len > 0, "a failure says why");
    }
    tw_reply_free(&reply);
    tw_buf_free(&err);
    return 0;
}
