// A stdio stream closed when its owner goes out of scope.
#pragma once

#include <cstdio>

#include "platform/owner.hpp"

namespace tw {

// The streams owned this way are read, or written and flushed before they
// go, so the result of closing tells nothing more.
inline void close_file(std::FILE *file) noexcept { std::fclose(file); }

using File = Owner<std::FILE *, close_file>;

} // namespace tw
