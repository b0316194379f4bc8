// The conversations of the Telegram gateway: one per chat, so that what one
// person tells the bot never travels in another's requests. Only the most
// recently used chats are kept; one dropped beyond that starts afresh when
// it writes again.
#pragma once

#include <cstddef>
#include <list>

#include "platform/owner.hpp"
#include "tarnwick.h"

namespace tw::telegram {

class Chats {
  public:
    // Each chat starts from a copy of seed (the caller's conversation: its
    // system prompt and whatever else it holds), or empty for NULL; seed
    // itself is never changed. At most `most` chats are kept (at least one).
    Chats(const tw_conv *seed, std::size_t most) noexcept : seed_(seed), most_(most ? most : 1) {}

    // The chat's conversation, started from the seed when it has none;
    // throws std::bad_alloc when it cannot be.
    tw_conv &of(long long chat);
    // Drops the chat's conversation: its next message starts afresh.
    void forget(long long chat) noexcept;

  private:
    struct Chat {
        long long id;
        Owner<tw_conv, tw_conv_free> conv;
    };

    void start_from_seed(tw_conv &conv) const;

    const tw_conv *seed_;
    std::size_t most_;
    std::list<Chat> chats_; // the most recently used first
};

} // namespace tw::telegram
