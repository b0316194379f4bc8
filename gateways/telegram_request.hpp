// One Bot API request through curl. The URL holds the bot token, so it never
// stands in curl's argument list: curl reads it from a configuration text on
// its standard input.
#pragma once

#include <string>

#include "tarnwick.h"

namespace tw::telegram {

// The most a request may stay silent before curl is killed.
constexpr int request_silence_ms = 90000;

// Runs curl for url, with body as a JSON POST unless it is null, and appends
// what curl printed to reply. 0 on exit status 0; -1 with "telegram: ..." in
// err otherwise.
int request(const std::string &url, const char *body, tw_buf *reply, tw_buf *err,
            int silence_ms = request_silence_ms);

} // namespace tw::telegram
