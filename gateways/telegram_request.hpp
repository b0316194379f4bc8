// One Bot API request through curl. The URL holds the bot token, so it never
// stands in curl's argument list: curl reads it from a configuration text on
// its standard input.
#pragma once

#include <string>
#include <string_view>

#include "tarnwick.h"

namespace tw::telegram {

// The most a request may stay silent before curl is killed.
constexpr int request_silence_ms = 90000;

// The curl configuration line that carries url, quoted so that no character
// of the token can end the value or start another option.
std::string url_config(std::string_view url);

// Runs curl for url, with body as a JSON POST unless it is null, and appends
// what curl printed to reply. 0 on exit status 0; -1 with "telegram: ..." in
// err otherwise.
int request(const std::string &url, const char *body, tw_buf *reply, tw_buf *err,
            int silence_ms = request_silence_ms);

} // namespace tw::telegram
