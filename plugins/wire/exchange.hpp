// One streamed POST to a native API: the body and the header lines (the
// secrets among them) go to curl in private files, never in its arguments;
// the event stream comes back event by event, and the HTTP status after it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "tarnwick.h"

namespace wire {

struct Post {
    const char *who; // the plugin's name, first in every message
    std::string url;
    std::string body;
    std::string headers; // header lines, each ending in a line feed
};

// Gets the data of each event (its data lines joined by line feeds); false
// stops the transfer, the reason being in err already.
using OnEvent = std::function<bool(std::string_view data)>;

struct Answer {
    long status = 0;
    std::string body; // what came outside the events: a refusal's own text
};

// From now on a transfer ends soon after the operator's cancel flag is
// raised: the front-end hands it over as the host's first context value.
void watch_cancel(const tw_host *host);

// Sends the post and hands each event to on_event while it arrives. 0 when
// the transfer ran to its end, whatever the status; -1 with "WHO: ..." (or
// "cancelled") in err when it did not or on_event stopped it.
int post_events(const Post &post, const OnEvent &on_event, Answer &answer, tw_buf *err);

// The message of an error object ({"error":{"message":...}} or
// {"message":...}) in a JSON text; empty when there is none.
std::string error_message(std::string_view json);

} // namespace wire
