// When a model request is tried again, and how long it waits first: a busy
// or briefly unreachable endpoint should cost the user a pause, not the
// turn. The transport asks this policy after every attempt; the policy knows
// the settings, the backoff, the endpoint's Retry-After and the cancel flag.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick.h"

namespace tw::model {

// The limits of one request, read from the environment once per request.
struct RequestLimits {
    int attempts = 3;                      // TARNWICK_REQUEST_ATTEMPTS; 1: never tried again
    int first_wait_ms = 1000;              // the wait before the first retry, doubled for each one after
    int silence_ms = 60 * 1000;            // TARNWICK_SILENCE_SECONDS: a stream quiet this long is ended
    std::int64_t total_ms = 10 * 60 * 1000; // TARNWICK_REQUEST_SECONDS: every attempt and wait together
};

// The limits from the environment; nothing, with the message in err, when a
// setting is not a whole number from 1 up.
std::optional<RequestLimits> request_limits(tw_buf *err);

// Tests make minutes small: a first wait, a silence limit and a request
// time in milliseconds that replace the usual ones (0 keeps them).
void set_short_waits(int first_wait_ms, int silence_ms, int total_ms) noexcept;

// Why an attempt may be worth repeating; None when it is not.
enum class Transient {
    None,
    Status,     // the endpoint answered 429 or a 5xx that passes
    Connection, // curl could not connect, or the connection broke
    Unfinished, // the stream ended before [DONE] with no answer
    Silent,     // the stream sent nothing for the silence limit
};

// The HTTP statuses that say "later": too many requests, and the server or
// a gateway in front of it failing for now.
bool transient_status(long status) noexcept;

// curl's exit codes for a connection refused, reset, cut or answered with
// nothing, as against a wrong URL, a certificate or a time limit, which
// another try would only repeat.
bool transient_curl_exit(int code) noexcept;

// The Retry-After of the last response in the headers curl wrote (-D).
std::optional<std::int64_t> retry_after_in_head(const std::string &path, std::time_t now);

// A Retry-After value, seconds or an HTTP-date, as a wait from now.
std::optional<std::int64_t> retry_after_ms(std::string_view value, std::time_t now);

// The wait before attempt number next (2 for the first retry): the backoff
// with jitter, at least what the endpoint asked for; nothing when the
// endpoint asked for longer than is worth waiting.
std::optional<std::int64_t> wait_before(const RequestLimits &limits, int next,
                                        std::optional<std::int64_t> retry_after);

// What went wrong with one attempt that another might not meet.
struct Setback {
    Transient kind = Transient::None;
    long status = 0;   // Status: the HTTP status
    int curl_exit = 0; // Connection: curl's exit code
    std::optional<std::int64_t> retry_after_ms;
};

// One attempt of a request: wall_ms is what is left of the request's time;
// the attempt's message goes to err, and setback says whether trying again
// may help. Returns as the transport function does.
using Attempt = std::function<int(std::int64_t wall_ms, tw_buf *err, Setback &setback)>;

// Runs attempt until one has no setback, the attempts or the request's time
// run out, or the user cancels a wait ("cancelled"). Between attempts reply
// is released and zeroed, and one status line says why and for how long it
// waits. A silent stream is tried again once at most. The last attempt's
// message and result are the request's.
int with_retries(const RequestLimits &limits, tw_reply *reply, tw_buf *err, const Attempt &attempt);

// Waits ms unless the cancel flag rises first; false when it did.
bool wait_unless_cancelled(std::int64_t ms);

// "60 s", "0.3 s": a duration as a status line shows it.
std::string seconds_text(std::int64_t ms);

// Where status lines go: standard error by default, as the front-end's own
// status lines; a test catches them here (nullptr restores the default).
using NoticeSink = void (*)(void *ctx, const char *line);
void set_notice_sink(NoticeSink sink, void *ctx) noexcept;

} // namespace tw::model
