// The Telegram gateway's loop, with the limits it runs under as parameters
// so that tests can pass small ones.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "tarnwick.h"

namespace tw::telegram {

struct Limits {
    int poll_wait_s = 25;        // the server-side wait of getUpdates
    int retry_ms = 3000;         // the pause after a failed or refused poll
    int typing_pause_ms = 4000;  // between two typing indications
    int typing_rounds = 300;     // typing indications per turn at most
    int silence_ms = 90000;      // curl's output silence limit
    std::size_t chats_kept = 100; // conversations in memory; the least recently used goes first
};

// The gateway loop until stop becomes true (tested between batches and
// after failures). A wake_fd other than -1 becomes readable once stop is
// set, which ends the pause after a failure at once.
int run(tw_agent *agent, tw_host *host, const char *token, const char *allow, tw_buf *err,
        const std::atomic<bool> &stop, const Limits &limits, int wake_fd = -1);

// "<base>/bot<token>/<method>", with the base from TARNWICK_TELEGRAM_API
// (read anew at every call) or the public Bot API.
std::string api_url(const char *token, const char *method);

// True when sender is one of the ids in allow (commas and/or spaces).
bool allowed(const char *allow, long long sender);

} // namespace tw::telegram
