// Counting a turn's identical tool calls in a row.
#include "core/call_streak.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tw {

// Keeps just the latest call and a count, so a call that differs in name or arguments starts again
// at 1: A, A, B, A counts 1, 2, 1, 1. A limit that is unset, not all digits or out of range
// becomes the default.
std::size_t repeat_limit() noexcept {
    const char *text = std::getenv("TARNWICK_REPEAT_LIMIT");
    if (!text || !*text || std::strspn(text, "0123456789") != std::strlen(text)) return default_repeat_limit;
    errno = 0;
    unsigned long n = std::strtoul(text, nullptr, 10);
    return errno == ERANGE ? default_repeat_limit : n;
}

void CallStreak::note(std::string_view name, std::string_view arguments) {
    if (count_ > 0 && name == name_ && arguments == arguments_) {
        ++count_;
        return;
    }
    name_ = name;
    arguments_ = arguments;
    count_ = 1;
}

} // namespace tw
