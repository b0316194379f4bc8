// The settings a native-API plugin shares with the library's own transport:
// endpoint, model and the variable holding the key, read from the host's
// configuration at each request (the front-end may switch them).
#pragma once

#include <string>
#include <string_view>

#include "tarnwick.h"

namespace wire {

struct Settings {
    std::string url;
    std::string model;
    std::string key; // empty: the request goes without one
};

// The endpoint is the full URL of the API's one path, as for
// chat-completions; an unset endpoint means the provider's own. A base URL
// (".../v1", or a host without a path) is refused with the full URL it
// stands for, and so is an unset model. 0, or -1 with "WHO: ..." in err.
int read_settings(const tw_host *host, const char *who, std::string_view default_url, std::string_view path,
                  Settings &settings, tw_buf *err);

} // namespace wire
