// The typing thread: sendChatAction every few seconds until the turn ends.
#include "gateways/telegram_typing.hpp"

#include <chrono>

#include "gateways/telegram.hpp"
#include "gateways/telegram_request.hpp"
#include "platform/owned_buf.hpp"

namespace tw::telegram {

// Repeats a typing request on a background thread until stop() sets done_ or the rounds run out.
// stop() ends a pause at once but waits for a request in progress. done_ is never reset, so an
// object serves one turn.
Typing::Typing(std::string token, long long chat, const Limits &limits)
    : token_(std::move(token)), body_("{\"chat_id\":" + std::to_string(chat) + ",\"action\":\"typing\"}"),
      pause_ms_(limits.typing_pause_ms), rounds_(limits.typing_rounds), silence_ms_(limits.silence_ms) {}

bool Typing::start() noexcept {
    try {
        thread_ = std::thread([this] { loop(); });
        return true;
    } catch (...) {
        return false;
    }
}

void Typing::stop() noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so that it cannot fall between the loop's test of done_ and its
        // sleep, which would lose the wake-up.
        done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Typing::loop() {
    OwnedBuf reply, err;
    // With the default limits, 300 rounds with pauses of 4000 ms last about 20 minutes plus the
    // request times.
    for (int round = 0; round < rounds_ && !done_; ++round) {
        request(api_url(token_.c_str(), "sendChatAction"), body_.c_str(), reply.get(), err.get(), silence_ms_);
        tw_buf_clear(reply.get());
        tw_buf_clear(err.get());
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, std::chrono::milliseconds(pause_ms_), [this] { return done_.load(); });
    }
}

} // namespace tw::telegram
