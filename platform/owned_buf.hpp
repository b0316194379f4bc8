// A tw_buf released when its owner goes out of scope.
#pragma once

#include <string_view>

#include "tarnwick.h"

namespace tw {

struct OwnedBuf {
    tw_buf buf{};
    OwnedBuf() = default;
    OwnedBuf(const OwnedBuf &) = delete;
    OwnedBuf &operator=(const OwnedBuf &) = delete;
    ~OwnedBuf() { tw_buf_free(&buf); }

    tw_buf *operator->() noexcept { return &buf; }
    tw_buf *get() noexcept { return &buf; }
    // The text, empty for a buffer that never allocated.
    const char *c_str() const noexcept { return buf.data ? buf.data : ""; }
    std::string_view view() const noexcept { return {c_str(), buf.len}; }
};

} // namespace tw
