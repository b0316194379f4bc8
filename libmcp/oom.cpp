// Exhausted memory inside libmcp ends the process with a fixed message: its
// callers have no error channel for it.
#include "libmcp/oom.hpp"

#include <cstdio>
#include <cstdlib>

namespace mcp {

void out_of_memory() noexcept {
    std::fputs("libmcp: out of memory\n", stderr);
    std::exit(1);
}

void *must_calloc(std::size_t count, std::size_t size) noexcept {
    void *p = std::calloc(count, size);
    if (!p) out_of_memory();
    return p;
}

} // namespace mcp
