// Reading the reply limit from the environment.
#include "core/reply_limit.hpp"

#include "core/byte_setting.hpp"

std::optional<std::size_t> tw::reply_limit() noexcept {
    return byte_setting("TARNWICK_MAX_REPLY_BYTES", default_reply_limit);
}
