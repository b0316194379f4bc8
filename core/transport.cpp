// The scripted transport: replays queued replies ("answer TEXT" or
// "tool NAME ARGUMENTS") so the agent loop can run without a model.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/boundary.hpp"
#include "platform/fail.hpp"
#include "tarnwick.h"

namespace {

// Plays back replies in the order tw_mock_push queued them. tw_mock_transport points a transport
// at mock_send, whose send_next notes the conversation's last message in mock.last and turns the
// first line of the next scripted text into an answer or one tool call. tw_mock_init comes before
// the other calls, and the mock must outlive the transport's use, since ctx only borrows it.
constexpr std::string_view answer_prefix = "answer ";
constexpr std::string_view tool_prefix = "tool ";

// A view need not end in a NUL, so strndup copies by length and adds one. The caller frees the
// copy.
char *copy_of(std::string_view text) noexcept { return strndup(text.data(), text.size()); }

// Records in mock.last what the agent loop sent last.
void describe_last(tw_mock &mock, const tw_conv &conv) {
    // Cleared first, so last describes the latest send alone.
    tw_buf_clear(&mock.last);
    if (conv.count == 0) {
        tw::append(&mock.last, "user \n");
        return;
    }
    const tw_msg &m = conv.messages[conv.count - 1];
    const char *content = m.content ? m.content : "";
    if (m.role && std::strcmp(m.role, "tool") == 0)
        tw::appendf(&mock.last, "observe %s %s\n", m.name ? m.name : "?", content);
    else
        tw::appendf(&mock.last, "user %s\n", content);
}

// One call named by the script line's rest: "NAME" or "NAME ARGUMENTS".
int attach_call(tw_reply &reply, std::string_view rest) noexcept {
    size_t space = rest.find(' ');
    // Only the first space splits: "read a b" gives the name "read" and the arguments "a b". With
    // no space, npos makes the whole rest the name.
    std::string_view name = rest.substr(0, space);
    std::string_view arguments = space == std::string_view::npos ? "" : rest.substr(space + 1);
    // calloc leaves the pointers null, so the cleanup below can free them whichever copy failed.
    auto *call = static_cast<tw_tool_call *>(std::calloc(1, sizeof(tw_tool_call)));
    char *text = copy_of("");
    if (call) {
        call->id = copy_of("call-0");
        call->name = copy_of(name);
        call->arguments = copy_of(arguments);
    }
    if (!call || !text || !call->id || !call->name || !call->arguments) {
        if (call) {
            std::free(call->id);
            std::free(call->name);
            std::free(call->arguments);
        }
        std::free(call);
        std::free(text);
        return -1;
    }
    // The reply is filled only once everything is allocated; from here it owns the call and the
    // text.
    reply.calls = call;
    reply.ncalls = 1;
    reply.text = text;
    return 0;
}

int send_next(tw_mock *mock, const tw_conv *conv, tw_reply *reply, tw_buf *err) {
    if (!mock || !conv || !reply) return -1;
    // Counts the attempts that find the queue empty too, whereas next moves only when a reply is
    // used.
    ++mock->sends;
    if (mock->next >= mock->count) return tw::fail(err, "mock: no queued reply left");
    describe_last(*mock, *conv);
    const tw_reply &scripted = mock->replies[mock->next++];
    std::string_view text = scripted.text ? scripted.text : "";
    reply->status = scripted.status;
    // A status outside 200 to 299 hands its text on unparsed and still returns 0; the caller tells
    // the failure by reply->status.
    if (scripted.status < 200 || scripted.status > 299) {
        reply->text = copy_of(text);
        return reply->text ? 0 : -1;
    }
    std::string_view line = text.substr(0, text.find_first_of("\r\n"));
    if (line.starts_with(answer_prefix)) {
        reply->text = copy_of(line.substr(answer_prefix.size()));
        return reply->text ? 0 : -1;
    }
    if (line.starts_with(tool_prefix)) return attach_call(*reply, line.substr(tool_prefix.size()));
    // The line is a view into a longer text, so its length is passed as the precision.
    return tw::fail(err, "mock: reply is neither answer nor tool: %.*s", static_cast<int>(line.size()), line.data());
}

int mock_send(void *ctx, const tw_conv *conv, tw_reply *reply, tw_buf *err) noexcept {
    // send_next can throw when mock.last cannot grow, and an exception leaving this noexcept
    // function would end the process.
    return tw::guarded(-1, [&] { return send_next(static_cast<tw_mock *>(ctx), conv, reply, err); });
}

} // namespace

extern "C" TW_API int tw_mock_init(tw_mock *mock) noexcept {
    if (!mock) return -1;
    *mock = tw_mock{};
    return tw_buf_init(&mock->last);
}

extern "C" TW_API int tw_mock_push(tw_mock *mock, long status, const char *text) noexcept {
    if (!mock) return -1;
    if (mock->count == mock->cap) {
        size_t slots = mock->cap ? mock->cap * 2 : 4;
        if (mock->cap > SIZE_MAX / 2 || slots > SIZE_MAX / sizeof(tw_reply)) return -1;
        auto *replies = static_cast<tw_reply *>(std::realloc(mock->replies, slots * sizeof(tw_reply)));
        if (!replies) return -1;
        mock->replies = replies;
        mock->cap = slots;
    }
    // Null is queued as an empty text. If the copy fails, count is unchanged and the room gained
    // above serves the next push.
    char *copy = strdup(text ? text : "");
    if (!copy) return -1;
    tw_reply queued{};
    queued.status = status;
    queued.text = copy;
    mock->replies[mock->count++] = queued;
    return 0;
}

extern "C" TW_API tw_transport *tw_mock_transport(tw_transport *transport, tw_mock *mock) noexcept {
    if (!transport) return nullptr;
    transport->send = mock_send;
    transport->stream = nullptr;
    transport->ctx = mock;
    return transport;
}

extern "C" TW_API void tw_mock_free(tw_mock *mock) noexcept {
    if (!mock) return;
    // Replies already sent hold their own copies, so freeing the script does not touch them.
    for (size_t i = 0; i < mock->count; ++i) tw_reply_free(&mock->replies[i]);
    std::free(mock->replies);
    tw_buf_free(&mock->last);
    *mock = tw_mock{};
}
