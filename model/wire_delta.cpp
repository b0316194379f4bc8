// A request body is the same head, the messages joined by commas, and the
// same tail (the tools) from one request of a conversation to the next, so
// the messages a request gained are what lies between the previous body
// without its tail and the tail. A conversation that changed otherwise
// (compacted, another model, other tools) is logged whole again.
#include "model/wire_delta.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "core/wire_log.hpp"

namespace tw::model {
namespace {

// The end of the message array in a body built by tw_openai_request.
constexpr std::string_view tail_start = "],\"tools\":[";
// Conversations remembered at once (a gateway serves several chats).
constexpr std::size_t remembered = 8;

struct Sent {
    const tw_conv *conv;
    std::size_t messages;
    std::string body; // the previous request's
    std::size_t tail; // where its tail starts
};

std::mutex sent_lock;
std::vector<Sent> sent; // the most recently sent last

// The messages body gained over earlier, or nothing when it is not earlier
// grown by messages.
bool gained(const Sent &earlier, std::string_view body, std::size_t tail, std::string_view &added) {
    std::string_view before(earlier.body.data(), earlier.tail);
    std::string_view earlier_tail = std::string_view(earlier.body).substr(earlier.tail);
    if (earlier.messages == 0 || body.size() <= before.size() + 1 || body.compare(0, before.size(), before) != 0 ||
        body[before.size()] != ',' || body.substr(tail) != earlier_tail || tail <= before.size())
        return false;
    added = body.substr(before.size() + 1, tail - before.size() - 1);
    return true;
}

} // namespace

void log_request(const tw_conv *conv, std::string_view body) {
    const char *dir = tw_log_dir();
    if (!dir || !conv) return;
    std::size_t tail = body.rfind(tail_start);
    if (tail == std::string_view::npos) {
        tw_log_wire(dir, "request", body.data(), body.size());
        return;
    }
    std::lock_guard<std::mutex> hold(sent_lock);
    auto earlier = sent.begin();
    while (earlier != sent.end() && earlier->conv != conv) ++earlier;
    std::string_view added;
    if (earlier != sent.end() && earlier->messages < conv->count && gained(*earlier, body, tail, added))
        log_wire_request(dir, body.size(), conv->count, earlier->messages, "[" + std::string(added) + "]");
    else
        tw_log_wire(dir, "request", body.data(), body.size());
    if (earlier != sent.end()) sent.erase(earlier);
    else if (sent.size() == remembered) sent.erase(sent.begin());
    sent.push_back({conv, conv->count, std::string(body), tail});
}

} // namespace tw::model
