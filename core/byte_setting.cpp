// Reading a size in bytes from the environment.
#include "core/byte_setting.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Takes only a nonempty run of digits, since strtoull alone would also accept blanks and a sign;
// zero and values beyond size_t give nullopt, and only an unset variable gives the fallback.
std::optional<std::size_t> tw::byte_setting(const char *name, std::size_t fallback) noexcept {
    const char *text = std::getenv(name);
    if (!text) return fallback;
    if (!*text || std::strspn(text, "0123456789") != std::strlen(text)) return std::nullopt;
    errno = 0;
    unsigned long long bytes = std::strtoull(text, nullptr, 10);
    if (errno == ERANGE || bytes == 0 || bytes > SIZE_MAX) return std::nullopt;
    return static_cast<std::size_t>(bytes);
}
