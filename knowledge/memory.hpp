// Internal interface of the memory tools, with the request limits as
// parameters so that a silent service can be tried without waiting minutes.
#pragma once

#include <string>

#include "tarnwick.h"

namespace tw {

struct MemoryLimits {
    int curl_seconds = 30;   // curl's own limit for the whole transfer (-m)
    int silence_ms = 35000;  // curl is killed when nothing arrives for this long
};

enum class MemoryTool { Search, Add };

// Runs memory_search or memory_add against the registered configuration,
// exactly as the registered handlers do but with these limits.
int memory_tool(MemoryTool tool, const char *arguments, tw_buf *out, const MemoryLimits &limits);

// The user id as it would be computed now (USER, account name, "uid-N"),
// at most 63 characters, without the process-wide cache.
std::string memory_user_id();

} // namespace tw
