// The Telegram gateway's request runner: curl with the URL on standard input.
#include "gateways/telegram_request.hpp"

#include "platform/curl.hpp"
#include "platform/fail.hpp"
#include "platform/run.hpp"

namespace tw::telegram {

// Runs one curl process per call, passes its output piece by piece into the reply buffer, and
// folds the outcome into 0 or a message in err.
int request(const std::string &url, const char *body, tw_buf *reply, tw_buf *err, int silence_ms) {
    CurlTransfer transfer;
    transfer.seconds = 60;
    if (body) transfer.body = body;
    transfer.url = url;
    transfer.url_on_stdin = true;
    RunLimits limits;
    limits.silence_ms = silence_ms;
    limits.cap.then = OutputCap::Then::Kill;
    RunResult r = run_to_end(curl_options(transfer), limits, [&](std::string_view piece) {
        return tw_buf_add(reply, piece.data(), piece.size()) == 0;
    });
    // A runner error is reported before the exit code is looked at; on either failure reply may
    // already hold part of the output.
    if (r.runner_failed()) return fail(err, "telegram: %s", r.runner_error().c_str());
    if (r.exit_code() == 0) return 0;
    return fail(err, "telegram: curl failed (%d)", r.exit_code());
}

} // namespace tw::telegram
