// Reading the reply limit from the environment.
#include "core/reply_limit.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

std::optional<std::size_t> tw::reply_limit() noexcept {
    const char *text = std::getenv("TARNWICK_MAX_REPLY_BYTES");
    if (!text) return default_reply_limit;
    if (!*text || std::strspn(text, "0123456789") != std::strlen(text)) return std::nullopt;
    errno = 0;
    unsigned long long bytes = std::strtoull(text, nullptr, 10);
    if (errno == ERANGE || bytes == 0 || bytes > SIZE_MAX) return std::nullopt;
    return static_cast<std::size_t>(bytes);
}
