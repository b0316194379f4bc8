// One conversation per chat, least recently used dropped first.
#include "gateways/telegram_chats.hpp"

#include <new>

namespace tw::telegram {

// Keeps conversations in order of use: a hit moves to the front without a copy, and a miss is
// seeded before insertion, so a throw leaves the list unchanged.
tw_conv &Chats::of(long long chat) {
    for (auto it = chats_.begin(); it != chats_.end(); ++it) {
        if (it->id != chat) continue;
        chats_.splice(chats_.begin(), chats_, it);
        return *chats_.front().conv.get();
    }
    Chat fresh{chat, {}};
    start_from_seed(*fresh.conv.get());
    chats_.push_front(std::move(fresh));
    // most_ is at least 1, so this never drops the chat just put in front.
    if (chats_.size() > most_) chats_.pop_back();
    return *chats_.front().conv.get();
}

void Chats::forget(long long chat) noexcept {
    chats_.remove_if([chat](const Chat &c) { return c.id == chat; });
}

void Chats::start_from_seed(tw_conv &conv) const {
    for (size_t i = 0; seed_ && i < seed_->count; ++i)
        if (tw_conv_add(&conv, &seed_->messages[i]) != 0) throw std::bad_alloc();
}

} // namespace tw::telegram
