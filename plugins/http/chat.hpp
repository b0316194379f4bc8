// The chat-completions transport over a kept connection: the library builds
// the request body and reads the reply (tw_openai_request, tw_openai_reply,
// tw_sse_*), libcurl carries them, and the failures read as the library's
// curl transport words them.
#pragma once

#include <functional>
#include <string>

#include "tarnwick.h"

namespace twhttp {

// What one request is made with, read when it starts.
struct Settings {
    std::string url;
    std::string model;
    std::string key; // empty: no Authorization header
    const tw_registry *registry = nullptr;
    long timeout_s = 180;
    int silence_ms = 60 * 1000; // for streams
};

// A transport whose requests take their settings from settings(); its
// context lives for the rest of the process.
tw_transport chat_transport(std::function<Settings()> settings);

} // namespace twhttp
