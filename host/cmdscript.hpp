// Command scripts with their limits exposed, so that callers (and tests) can
// run them with a silence limit of their own.
#pragma once

#include <cstddef>

#include "tarnwick.h"

namespace tw {

struct ScriptLimits {
    int silence_ms = 60000;           // the script is killed after this long without output
    std::size_t output_cap = 262144;  // most bytes the output buffer may hold in all
};

int run_script(const char *dir, const char *name, const char *args, tw_buf *out, tw_buf *err,
               const ScriptLimits &limits);
int slash_script(const char *dir, const char *name, const char *args, tw_buf *out,
                 const ScriptLimits &limits);

} // namespace tw
