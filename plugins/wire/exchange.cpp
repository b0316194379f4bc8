// The curl run of one post: private files for what must not be seen in a
// process listing, lines cut from the output as it arrives, event framing,
// and the status line curl writes at the end.
#include "wire/exchange.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "libmcp.h"
#include "platform/cancel.hpp"
#include "platform/curl.hpp"
#include "platform/fail.hpp"
#include "platform/json.hpp"
#include "platform/run.hpp"
#include "platform/tempfile.hpp"

namespace wire {
namespace {

// The whole transfer may take this long: a long answer with reasoning.
constexpr long kTransferSeconds = 600;
// An endpoint silent for this long has stopped answering.
constexpr int kSilenceMs = 120000;
// The most of a reply taken in: it is held whole in memory.
constexpr std::size_t kMostReply = std::size_t{64} << 20;
// The cancel flag is looked at before every wait of at most this long.
constexpr int kCancelPollMs = 200;
// What is kept of text outside the events.
constexpr std::size_t kSideCap = 4096;

int private_file(tw::TempFile &file, std::string_view text, const char *who, tw_buf *err) {
    if (!file.create("tarnwick-wire-")) return tw::fail(err, "%s: mkstemp: %s", who, std::strerror(errno));
    if (!file.write(text)) return tw::fail(err, "%s: short write: %s", who, std::strerror(errno));
    file.close();
    return 0;
}

// Data lines gathered until the blank line that ends their event; any other
// line is text outside the stream (an error body, a proxy's page).
class EventFraming {
  public:
    EventFraming(const OnEvent &on_event, std::string &side) : on_event_(on_event), side_(side) {}

    bool line(std::string_view line) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.empty()) return dispatch();
        if (line.rfind("data:", 0) == 0) {
            std::string_view value = line.substr(5);
            if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
            if (gathering_) data_ += '\n';
            data_.append(value);
            gathering_ = true;
        } else if (line.rfind("event:", 0) != 0 && line[0] != ':' && line.rfind("id:", 0) != 0 &&
                   line.rfind("retry:", 0) != 0 && side_.size() < kSideCap) {
            side_.append(line.substr(0, kSideCap - side_.size())).append("\n");
        }
        return true;
    }
    bool dispatch() {
        if (!gathering_) return true;
        gathering_ = false;
        std::string data = std::move(data_);
        data_.clear();
        return on_event_(data);
    }

  private:
    const OnEvent &on_event_;
    std::string &side_;
    std::string data_;
    bool gathering_ = false;
};

std::string curl_said(const tw::TempFile &file) {
    std::ifstream in(file.path());
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line.substr(0, 300);
}

// Why a transfer that ran did not end well, in the words the library's own
// transport uses for the same failures.
int transfer_failed(const Post &post, const tw::RunResult &r, const tw::TempFile &curl_says, tw_buf *err) {
    if (r.runner_failed()) return tw::fail(err, "%s: %s", post.who, r.runner_error().c_str());
    if (r.signal() == SIGINT || r.end == tw::DrainEnd::Cancelled) return tw::fail(err, "cancelled");
    if (r.cut) return tw::fail(err, "%s: reply larger than %zu bytes; nothing of it was kept", post.who, kMostReply);
    if (r.end == tw::DrainEnd::Silent)
        return tw::fail(err, "%s: the endpoint sent nothing for %d s", post.who, kSilenceMs / 1000);
    if (r.failure == tw::StartFailure::Program)
        return tw::fail(err, "%s: curl could not be run (%s)", post.who, r.start_error.c_str());
    if (r.signal()) return tw::fail(err, "%s: curl was killed by signal %d", post.who, r.signal());
    std::string said = curl_said(curl_says);
    if (said.empty()) said = "curl exited " + std::to_string(r.exit_code());
    // curl's exit codes for a host it cannot resolve and a server it cannot connect to.
    if (r.exit_code() == 6 || r.exit_code() == 7) said = "the endpoint cannot be reached: " + said;
    return tw::fail(err, "%s: stream failed for %s: %s", post.who, post.url.c_str(), said.c_str());
}

} // namespace

void watch_cancel(const tw_host *host) { tw::set_cancel_flag(host ? static_cast<int *>(host->context_a) : nullptr); }

int post_events(const Post &post, const OnEvent &on_event, Answer &answer, tw_buf *err) {
    tw::TempFile body, headers, curl_says;
    if (private_file(body, post.body, post.who, err) != 0 || private_file(headers, post.headers, post.who, err) != 0 ||
        private_file(curl_says, "", post.who, err) != 0)
        return -1;
    tw_log_wire(tw_log_dir(), "request", post.body.c_str(), post.body.size());
    tw::CurlTransfer transfer;
    transfer.seconds = kTransferSeconds;
    transfer.stream = true;
    transfer.body = "@" + body.path();
    transfer.header_file = headers.path();
    transfer.error_file = curl_says.path();
    transfer.status_line = true;
    transfer.url = post.url;
    tw::SpawnOptions curl = tw::curl_options(transfer);
    curl.stdin_mode = tw::ChildStdin::Null;

    tw::RunLimits limits;
    limits.silence_ms = kSilenceMs;
    limits.cancelled = tw::cancel_requested;
    limits.cancel_poll_ms = kCancelPollMs;
    limits.cap = {kMostReply, tw::OutputCap::Piece::Drop, tw::OutputCap::Then::Kill};
    std::string pending, side;
    EventFraming framing(on_event, side);
    bool stopped = false;
    tw::RunResult r = tw::run_to_end(curl, limits, [&](std::string_view piece) {
        std::size_t from = pending.size(), start = 0;
        pending.append(piece);
        for (std::size_t nl; (nl = pending.find('\n', from)) != std::string::npos; start = from = nl + 1)
            if (!framing.line(std::string_view(pending).substr(start, nl + 1 - start))) return !(stopped = true);
        pending.erase(0, start);
        return true;
    });
    if (stopped) return -1; // the event's own message is in err
    if (r.runner_failed() || r.end != tw::DrainEnd::Eof || r.exit_code() != 0)
        return transfer_failed(post, r, curl_says, err);
    // What follows the last line feed is the status curl wrote after the body.
    if (!framing.dispatch()) return -1;
    char *end = nullptr;
    answer.status = std::strtol(pending.c_str(), &end, 10);
    if (pending.empty() || *end) return tw::fail(err, "%s: unparseable response (no status)", post.who);
    while (!side.empty() && side.back() == '\n') side.pop_back();
    answer.body = side;
    return 0;
}

std::string error_message(std::string_view json) {
    std::size_t start = json.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || json[start] != '{') return "";
    tw::JsonTree root(mcp_parse(std::string(json.substr(start)).c_str()));
    if (!root) return "";
    const mcp_json *error = mcp_arg(root.get(), "error");
    const char *message = error ? mcp_arg_string(error, "message") : nullptr;
    if (!message && error) message = mcp_json_string(error);
    if (!message) message = mcp_arg_string(root.get(), "message");
    return message ? std::string(message).substr(0, 300) : "";
}

} // namespace wire
