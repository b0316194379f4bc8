// The one guard at the C boundary: an exported function's body runs inside
// guarded(), so no exception (std::bad_alloc included) ever crosses into C.
#pragma once

#include "platform/fail.hpp"
#include "tarnwick.h"

namespace tw {

// Runs body and returns its result; any exception becomes `failure`.
template <class R, class Body>
R guarded(R failure, Body &&body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

// As above, and appends `message` (one line) to err when an exception ends
// the body. err may be NULL.
template <class R, class Body>
R guarded(R failure, tw_buf *err, const char *message, Body &&body) noexcept {
    try {
        return body();
    } catch (...) {
        fail(err, "%s", message);
        return failure;
    }
}

// For functions without a result.
template <class Body>
void guarded_void(Body &&body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

} // namespace tw
