// A tw_buf released when its owner goes out of scope.
#pragma once

#include <string_view>

#include "platform/owner.hpp"
#include "tarnwick.h"

namespace tw {

struct OwnedBuf : Owner<tw_buf, tw_buf_free> {
    // The text, empty for a buffer that never allocated.
    const char *c_str() const noexcept { return get()->data ? get()->data : ""; }
    std::string_view view() const noexcept { return {c_str(), get()->len}; }
};

} // namespace tw
