// The operator's cancel flag as plugins see it: a transport in a plugin
// watches the same flag the curl transport does, without a copy of its own.
#include "platform/cancel.hpp"
#include "tarnwick.h"

extern "C" TW_API int tw_openai_cancelled(void) noexcept { return tw::cancel_requested() ? 1 : 0; }
