// libmcp's one answer to exhausted memory: a message on standard error and
// exit status 1. libmcp depends on nothing else of tarnwick, so it has its own.
#pragma once

#include <cstddef>

namespace mcp {

[[noreturn]] void out_of_memory() noexcept;

// calloc that never returns NULL.
void *must_calloc(std::size_t count, std::size_t size) noexcept;

} // namespace mcp
