// Which failed model requests are tried again and after how long: the
// settings, the transient statuses and curl exits, the endpoint's
// Retry-After, and exponential backoff with jitter.
#include "model/retry.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <strings.h>

#include "core/byte_setting.hpp"
#include "platform/fail.hpp"

namespace tw::model {
namespace {

std::atomic<int> short_first_wait_ms{0};
std::atomic<int> short_silence_ms{0};
std::atomic<int> short_total_ms{0};

// No backoff step waits longer than this, and a Retry-After beyond the
// longest wait is not worth keeping a turn open for: the request fails.
constexpr std::int64_t longest_backoff_ms = 30 * 1000;
constexpr std::int64_t longest_wait_ms = 60 * 1000;
constexpr std::size_t most_attempts = 10;

// A whole number from 1 up (at most most) from name, or fallback when it
// is unset; false with the message when it holds anything else.
bool count_setting(const char *name, const char *unit, std::size_t fallback, std::size_t most, std::size_t &value,
                   tw_buf *err) {
    std::optional<std::size_t> read = byte_setting(name, fallback);
    if (read && *read <= most) {
        value = *read;
        return true;
    }
    fail(err, "openai: %s is not a whole number of %s from 1 up to %zu: '%s'", name, unit, most, std::getenv(name));
    return false;
}

std::string trim(std::string_view text) {
    std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return "";
    std::size_t end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(start, end + 1 - start));
}

} // namespace

std::optional<RequestLimits> request_limits(tw_buf *err) {
    constexpr std::size_t a_day = 24 * 60 * 60;
    std::size_t attempts = 0, silence_s = 0, total_s = 0;
    if (!count_setting("TARNWICK_REQUEST_ATTEMPTS", "attempts", 3, most_attempts, attempts, err) ||
        !count_setting("TARNWICK_SILENCE_SECONDS", "seconds", 60, a_day, silence_s, err) ||
        !count_setting("TARNWICK_REQUEST_SECONDS", "seconds", 600, a_day, total_s, err))
        return std::nullopt;
    RequestLimits limits;
    limits.attempts = static_cast<int>(attempts);
    limits.silence_ms = static_cast<int>(silence_s * 1000);
    limits.total_ms = static_cast<std::int64_t>(total_s) * 1000;
    if (int ms = short_first_wait_ms.load()) limits.first_wait_ms = ms;
    if (int ms = short_silence_ms.load()) limits.silence_ms = ms;
    if (int ms = short_total_ms.load()) limits.total_ms = ms;
    return limits;
}

void set_short_waits(int first_wait_ms, int silence_ms, int total_ms) noexcept {
    short_first_wait_ms.store(first_wait_ms);
    short_silence_ms.store(silence_ms);
    short_total_ms.store(total_ms);
}

bool transient_status(long status) noexcept {
    return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

bool transient_curl_exit(int code) noexcept {
    switch (code) {
    case 7:  // connection refused (a server restarting)
    case 16: // HTTP/2 framing broke
    case 18: // the body ended before its announced end
    case 52: // the server closed without a byte of reply
    case 55: // sending failed: the connection went
    case 56: // receiving failed: reset by the peer
    case 92: // an HTTP/2 stream was reset
        return true;
    default: return false;
    }
}

std::optional<std::int64_t> retry_after_in_head(const std::string &path, std::time_t now) {
    std::optional<std::int64_t> wait;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        // Each response (an interim 100, a redirect, the last one) starts
        // with its status line; only the last counts.
        if (line.rfind("HTTP/", 0) == 0) wait.reset();
        constexpr std::string_view name = "retry-after:";
        if (line.size() > name.size() && strncasecmp(line.c_str(), name.data(), name.size()) == 0)
            wait = retry_after_ms(std::string_view(line).substr(name.size()), now);
    }
    return wait;
}

std::optional<std::int64_t> retry_after_ms(std::string_view value, std::time_t now) {
    std::string text = trim(value);
    if (text.empty()) return std::nullopt;
    if (text.find_first_not_of("0123456789") == std::string::npos) {
        if (text.size() > 9) return longest_wait_ms + 1; // years: more than is worth waiting
        return std::strtoll(text.c_str(), nullptr, 10) * 1000;
    }
    struct tm when {};
    const char *end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &when);
    if (!end || *end) return std::nullopt;
    std::time_t at = ::timegm(&when);
    return at > now ? static_cast<std::int64_t>(at - now) * 1000 : 0;
}

std::optional<std::int64_t> wait_before(const RequestLimits &limits, int next,
                                        std::optional<std::int64_t> retry_after) {
    if (retry_after && *retry_after > longest_wait_ms) return std::nullopt;
    std::int64_t step = limits.first_wait_ms;
    for (int n = 2; n < next && step < longest_backoff_ms; ++n) step *= 2;
    step = std::min(step, longest_backoff_ms);
    // Up to a quarter more, so that clients turned away together do not
    // all come back at the same moment.
    // Seeded from the clock: a seed nobody can fail to give.
    thread_local std::minstd_rand jitter{
        static_cast<unsigned>(static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()))};
    step += std::uniform_int_distribution<std::int64_t>(0, step / 4)(jitter);
    return std::max(step, retry_after.value_or(0));
}

} // namespace tw::model
