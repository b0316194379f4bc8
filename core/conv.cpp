// The conversation sent to the model on every request, and the reply record
// every transport fills. Every stored text is the conversation's own copy.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tarnwick.h"

namespace {

// A copy of an optional text; `failed` records a copy that was needed but
// could not be made.
char *copy_text(const char *text, bool &failed) noexcept {
    // An absent text stays null and is no failure. The flag is only ever set here, so one flag can
    // cover a row of copies.
    if (!text) return nullptr;
    char *copy = strdup(text);
    if (!copy) failed = true;
    return copy;
}

void free_msg(tw_msg &msg) noexcept {
    std::free(msg.role);
    std::free(msg.name);
    std::free(msg.tool_call_id);
    std::free(msg.content);
    std::free(msg.tool_calls);
    // Zeroing the message drops its freed pointers, so freeing it again does nothing.
    msg = tw_msg{};
}

bool make_room(tw_conv &conv) noexcept {
    if (conv.count < conv.cap) return true;
    size_t slots = conv.count ? conv.count * 2 : 8;
    // Capacity goes 8, 16, 32. Both limits are checked before the multiplication below, which
    // could otherwise wrap and ask realloc for too small a block.
    if (conv.count > SIZE_MAX / 2 || slots > SIZE_MAX / sizeof(tw_msg)) return false;
    auto *messages = static_cast<tw_msg *>(std::realloc(conv.messages, slots * sizeof(tw_msg)));
    if (!messages) return false;
    conv.messages = messages;
    conv.cap = slots;
    return true;
}

size_t length_of(const char *text) noexcept { return text ? std::strlen(text) : 0; }

} // namespace

extern "C" TW_API void tw_conv_init(tw_conv *conv) noexcept {
    if (conv) *conv = tw_conv{};
}

extern "C" TW_API void tw_conv_free(tw_conv *conv) noexcept {
    if (!conv) return;
    for (size_t i = 0; i < conv->count; ++i) free_msg(conv->messages[i]);
    std::free(conv->messages);
    *conv = tw_conv{};
}

extern "C" TW_API int tw_conv_add(tw_conv *conv, const tw_msg *msg) noexcept {
    if (!conv || !msg || !msg->role) return -1;
    // Copied before the array may move: msg can be one of this conversation's
    // own messages (a compactor repeating one).
    bool failed = false;
    tw_msg copy{};
    copy.role = copy_text(msg->role, failed);
    copy.name = copy_text(msg->name, failed);
    copy.tool_call_id = copy_text(msg->tool_call_id, failed);
    // A missing content is stored as an empty string, while the other optional texts stay null.
    copy.content = copy_text(msg->content ? msg->content : "", failed);
    copy.tool_calls = copy_text(msg->tool_calls, failed);
    // The copies are checked together; free_msg can take a half-filled message because free
    // ignores null. On failure the conversation keeps its count and messages.
    if (failed || !make_room(*conv)) {
        free_msg(copy);
        return -1;
    }
    // The plain struct copy hands the strings over to the array, so copy must not be freed after
    // this.
    conv->messages[conv->count++] = copy;
    return 0;
}

extern "C" TW_API int tw_conv_insert(tw_conv *conv, size_t index, const tw_msg *msg) noexcept {
    // An index equal to count is valid and simply appends.
    if (!conv || index > conv->count) return -1;
    if (tw_conv_add(conv, msg) != 0) return -1;
    tw_msg *first = conv->messages;
    // The new message sits last and is turned into place: inserting X at 1 into A B C gives A B C
    // X, then A X B C. Appending first means that a failure leaves the order as it was.
    std::rotate(first + index, first + conv->count - 1, first + conv->count);
    return 0;
}

extern "C" TW_API int tw_conv_push(tw_conv *conv, const char *role, const char *name,
                                   const char *content) noexcept {
    tw_msg msg{};
    // The casts only fit the struct's field types; tw_conv_add reads these texts and copies them.
    msg.role = const_cast<char *>(role);
    msg.name = const_cast<char *>(name);
    msg.content = const_cast<char *>(content);
    return tw_conv_add(conv, &msg);
}

extern "C" TW_API size_t tw_conv_bytes(const tw_conv *conv) noexcept {
    size_t total = 0;
    for (size_t i = 0; i < conv->count; ++i) {
        const tw_msg &m = conv->messages[i];
        // A null text counts as 0 and each message adds a flat 16, so role "user" with content
        // "hello" comes to 4 + 5 + 16 = 25.
        total += length_of(m.role) + length_of(m.name) + length_of(m.content) + length_of(m.tool_calls) + 16;
    }
    return total;
}

extern "C" TW_API int tw_conv_trim(tw_conv *conv, size_t keep) noexcept {
    if (!conv || keep >= conv->count) return 0;
    // The oldest messages go: with 10 messages and keep 4, slots 0 to 5 are freed and 6 to 9 move
    // to the front.
    size_t drop = conv->count - keep;
    for (size_t i = 0; i < drop; ++i) free_msg(conv->messages[i]);
    // The ranges overlap when more is kept than dropped, hence memmove. The strings move with
    // their structs, and lowering count keeps the stale slots behind them from being freed again.
    std::memmove(conv->messages, conv->messages + drop, keep * sizeof(tw_msg));
    conv->count = keep;
    return 0;
}

extern "C" TW_API void tw_reply_free(tw_reply *reply) noexcept {
    if (!reply) return;
    std::free(reply->text);
    // The test of calls covers a reply that has a count but no array.
    for (size_t i = 0; reply->calls && i < reply->ncalls; ++i) {
        std::free(reply->calls[i].id);
        std::free(reply->calls[i].name);
        std::free(reply->calls[i].arguments);
    }
    std::free(reply->calls);
    std::free(reply->tool_calls_json);
    *reply = tw_reply{};
}
