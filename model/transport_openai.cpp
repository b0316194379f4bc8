// The built-in transport for an OpenAI-compatible endpoint: the request body
// goes to a private temporary file, curl POSTs it, and its output comes back
// through a pipe, whole with the HTTP status appended or as an SSE stream.
// The key reaches curl only through a second private file (-H @file).
// A request the endpoint turns away for now is tried again (model/retry.hpp).
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include "core/reply_limit.hpp"
#include "core/request_work.hpp"
#include "core/secrets.hpp"
#include "platform/curl.hpp"
#include "model/endpoint_words.hpp"
#include "model/model.hpp"
#include "model/refusal.hpp"
#include "model/reported_usage.hpp"
#include "model/retry.hpp"
#include "model/usage_details.hpp"
#include "model/wire_delta.hpp"
#include "platform/boundary.hpp"
#include "platform/cancel.hpp"
#include "platform/fail.hpp"
#include "platform/field.hpp"
#include "platform/owned_buf.hpp"
#include "platform/owner.hpp"
#include "platform/run.hpp"
#include "platform/tempfile.hpp"

namespace tw::model {
namespace {

struct Context {
    char url[512];
    char model[128];
    char key[256];
    const tw_registry *registry;
    long timeout;
    std::size_t bytes_sent; // through atomic_ref: agents on several threads may share a transport
    long cached_tokens;     // through atomic_ref, as bytes_sent
    long reasoning_tokens;
    int no_stream_usage; // through atomic_ref: the endpoint refused stream_options once
    Context *next; // every context stays reachable for the life of the process
};

std::atomic<Context *> contexts{nullptr};

// Streams check the flag before every wait of at most this long.
constexpr int cancel_poll_ms = 200;
// What is kept of non-SSE text an endpoint sent to a streamed request.
constexpr std::size_t side_text_cap = 4096;

std::string temp_directory() {
    const char *dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/var/tmp";
}

// Creates one private temporary file; 0, or -1 with "openai: mkstemp: ...".
int create_private(TempFile &file, tw_buf *err) {
    std::string dir = temp_directory();
    if (dir.size() + std::strlen("/tarnwick-sse-XXXXXX") > 511) errno = ENAMETOOLONG;
    else if (file.create_in(dir, "tarnwick-sse-")) return 0;
    return fail(err, "openai: mkstemp: %s", std::strerror(errno));
}

// Writes text into a created file and closes it; on failure the file is
// removed and err holds "openai: short write: ...".
int fill_private(TempFile &file, std::string_view text, tw_buf *err) {
    if (file.write(text)) {
        file.close();
        return 0;
    }
    int e = errno;
    file.remove();
    return fail(err, "openai: short write: %s", std::strerror(e));
}

void dump_request(std::string_view body) {
    const char *path = std::getenv("TARNWICK_DUMP_REQUEST");
    if (!path || !*path) return;
    Fd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd) write_all(fd.get(), body.data(), body.size());
}

// The private files of one request; their destructors remove them on every
// way out.
struct RequestFiles {
    TempFile body;
    TempFile headers;
    TempFile curl_says; // curl's own error line, folded into the message
    TempFile head;      // the response headers, for Retry-After
    std::size_t body_bytes = 0;
};

// Counts a body curl sent: its transfer ran to the end.
void count_sent(Context &c, const RequestFiles &files) {
    std::atomic_ref<std::size_t>(c.bytes_sent).fetch_add(files.body_bytes, std::memory_order_relaxed);
}

void add_details(Context &c, const UsageDetails &d) {
    std::atomic_ref<long>(c.cached_tokens).fetch_add(d.cached, std::memory_order_relaxed);
    std::atomic_ref<long>(c.reasoning_tokens).fetch_add(d.reasoning, std::memory_order_relaxed);
}

bool asks_stream_usage(Context &c) {
    return !std::atomic_ref<int>(c.no_stream_usage).load(std::memory_order_relaxed);
}

// A stream carries its token counts only when asked to, in a last chunk.
// The member goes right after "stream":true, which no escaped model name
// can contain.
void ask_stream_usage(tw_buf *body) {
    std::string text(std::string_view(body->data, body->len));
    std::size_t at = text.find("\"stream\":true");
    if (at == std::string::npos) return;
    text.insert(at + std::strlen("\"stream\":true"), ",\"stream_options\":{\"include_usage\":true}");
    tw_buf_clear(body);
    append(body, text);
}

// Builds the body, writes the files and describes the curl run that sends
// them; stream_usage asks a stream for its token counts. 0, or -1 with the
// message in err.
int prepare(const Context &c, const tw_conv *conv, bool stream, bool stream_usage, RequestFiles &files,
            SpawnOptions &curl, tw_buf *err) {
    OwnedBuf body;
    if (tw_openai_request(conv, c.model, c.registry, stream, body.get()) != 0)
        return fail(err, "openai: cannot build the request");
    if (stream_usage) ask_stream_usage(body.get());
    if (create_private(files.body, err) != 0) return -1;
    dump_request(body.view());
    log_request(conv, body.view());
    if (fill_private(files.body, body.view(), err) != 0) return -1;
    files.body_bytes = body.view().size();
    if (c.key[0] && (create_private(files.headers, err) != 0 ||
                     fill_private(files.headers, std::string("Authorization: Bearer ") + c.key + "\n", err) != 0))
        return -1;

    if (create_private(files.curl_says, err) != 0) return -1;
    files.curl_says.close();
    if (create_private(files.head, err) != 0) return -1;
    files.head.close();

    CurlTransfer transfer;
    transfer.seconds = c.timeout;
    transfer.error_file = files.curl_says.path();
    transfer.head_file = files.head.path();
    transfer.stream = stream;
    transfer.body = "@" + files.body.path();
    if (c.key[0]) transfer.header_file = files.headers.path();
    // A stream gets the status too: an endpoint that refuses one answers
    // with an error body instead, and the status says why.
    transfer.status_line = true;
    transfer.url = c.url;
    curl = curl_options(transfer);
    return 0;
}

// A reader that stops (a failed append or line) ends curl at once, and so
// does output past the reply limit, the request's time and, for a stream,
// silence. What the caller left for the request is done while curl runs.
RunLimits limits(std::size_t reply_bytes, std::int64_t wall_ms, int silence_ms) {
    RunLimits l;
    l.wall_ms = wall_ms;
    l.silence_ms = silence_ms;
    l.cancelled = cancel_requested;
    l.cancel_poll_ms = cancel_poll_ms;
    l.cap.bytes = reply_bytes;
    l.cap.piece = OutputCap::Piece::Drop;
    l.cap.then = OutputCap::Then::Kill;
    l.once_started = take_request_work();
    return l;
}

// The reply limit of this request; 0 with the message when the setting is
// not a number of bytes.
std::size_t reply_bytes(tw_buf *err) {
    std::optional<std::size_t> limit = reply_limit();
    if (!limit) fail(err, "openai: TARNWICK_MAX_REPLY_BYTES is not a whole number of bytes from 1 up: '%s'",
                     std::getenv("TARNWICK_MAX_REPLY_BYTES"));
    return limit.value_or(0);
}

// Why curl did not complete the transfer, as one line: its own message, and
// what that means where the cause is plain.
std::string curl_failure(const RunResult &r, const TempFile &curl_says) {
    if (r.failure == StartFailure::Program) return "curl could not be run (" + r.start_error + ")";
    if (r.signal()) return "curl was killed by signal " + std::to_string(r.signal());
    std::ifstream file(curl_says.path());
    std::string said, line;
    while (said.empty() && std::getline(file, line)) said = one_line(line);
    if (said.size() > 300) said.resize(300);
    if (said.empty()) said = "curl exited " + std::to_string(r.exit_code());
    // curl's exit codes for a host it cannot resolve and a server it cannot connect to.
    if (r.exit_code() == 6 || r.exit_code() == 7) return "the endpoint cannot be reached: " + said;
    return said;
}

// The failure of a run that did not read curl's output to its end.
int unfinished(RunResult &r, std::size_t limit, const RequestLimits &request, tw_buf *err) {
    if (r.runner_failed()) return fail(err, "openai: %s", r.runner_error().c_str());
    if (r.cut)
        return fail(err, "openai: reply larger than %zu bytes (TARNWICK_MAX_REPLY_BYTES); nothing of it was kept",
                    limit);
    if (r.end == DrainEnd::Silent)
        return fail(err, "openai: the endpoint sent nothing for %s (TARNWICK_SILENCE_SECONDS)",
                    seconds_text(request.silence_ms).c_str());
    if (r.end == DrainEnd::WallClock)
        return fail(err, "openai: no whole reply within %s (TARNWICK_REQUEST_SECONDS)",
                    seconds_text(request.total_ms).c_str());
    return fail(err, "%s", r.end == DrainEnd::Cancelled || cancel_requested() ? "cancelled" : "openai: read failed");
}

// A fresh start for the next attempt's curl: nothing left of the last
// one's headers or messages to mislead.
void clear_attempt(const RequestFiles &files) {
    Fd(::open(files.head.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    Fd(::open(files.curl_says.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
}

Setback setback_of(Transient kind) {
    Setback s;
    s.kind = kind;
    return s;
}

// The setback of a curl run that ended with exit code, when another try may help.
Setback curl_setback(int code) {
    Setback s;
    if (transient_curl_exit(code)) {
        s.kind = Transient::Connection;
        s.curl_exit = code;
    }
    return s;
}

// The setback of a response whose status says "later", with what its
// headers ask to wait.
Setback status_setback(long status, const RequestFiles &files) {
    Setback s;
    if (transient_status(status)) {
        s.kind = Transient::Status;
        s.status = status;
        s.retry_after_ms = retry_after_in_head(files.head.path(), std::time(nullptr));
    }
    return s;
}

int whole_attempt(Context &c, const RequestFiles &files, const SpawnOptions &curl, const RunLimits &run_limits,
                  const RequestLimits &request, tw_reply *reply, tw_buf *err, Setback &setback) {
    OwnedBuf output;
    if (tw_buf_init(output.get()) != 0) return fail(err, "openai: out of memory");
    clear_attempt(files);
    RunResult r = run_to_end(curl, run_limits, [&](std::string_view piece) {
        return tw_buf_add(output.get(), piece.data(), piece.size()) == 0;
    });
    if (r.runner_failed() || r.end != DrainEnd::Eof) return unfinished(r, run_limits.cap.bytes, request, err);
    if (r.exit_code() != 0) {
        setback = curl_setback(r.exit_code());
        return fail(err, "openai: transfer failed for %s: %s", c.url, curl_failure(r, files.curl_says).c_str());
    }
    count_sent(c, files);
    tw_log_wire(tw_log_dir(), "response", output.c_str(), output.view().size());

    std::string_view out = output.view();
    std::size_t last = out.rfind('\n');
    if (out.size() <= 1 || last == std::string_view::npos) return fail(err, "openai: unparseable response (no status)");
    long status = std::strtol(output.c_str() + last + 1, nullptr, 10);
    std::string body(out.substr(0, last));
    if (status < 200 || status > 299) {
        setback = status_setback(status, files);
        reply->status = status;
        return (reply->text = dup_text(body)) ? 0 : -1;
    }
    if (tw_openai_reply(body.c_str(), reply, err) != 0) return -1;
    reply->status = status;
    if (mentions_usage_details(body)) add_details(c, usage_details(JsonTree(mcp_parse(body.c_str())).get()));
    return 0;
}

// One try of a prepared request under the limits of that try.
using TryOnce = std::function<int(const RequestFiles &, const SpawnOptions &, const RunLimits &,
                                  const RequestLimits &, tw_buf *, Setback &)>;

// Prepares the request once and tries it as often as the retry policy says.
int send_tried(Context &c, const tw_conv *conv, bool stream, bool stream_usage, tw_reply *reply, tw_buf *err,
               const TryOnce &try_once) {
    std::size_t limit = reply_bytes(err);
    if (!limit) return -1;
    std::optional<RequestLimits> request = request_limits(err);
    if (!request) return -1;
    RequestFiles files;
    SpawnOptions curl;
    if (prepare(c, conv, stream, stream_usage, files, curl, err) != 0) return -1;
    // A whole reply may be thought over in silence: only the request's time bounds it.
    const int silence_ms = stream ? request->silence_ms : -1;
    return with_retries(*request, reply, err, [&](std::int64_t wall_ms, tw_buf *said, Setback &setback) {
        return try_once(files, curl, limits(limit, wall_ms, silence_ms), *request, said, setback);
    });
}

int send_whole(Context &c, const tw_conv *conv, tw_reply *reply, tw_buf *err) {
    return send_tried(c, conv, false, false, reply, err,
                      [&](const RequestFiles &files, const SpawnOptions &curl, const RunLimits &run_limits,
                          const RequestLimits &request, tw_buf *said, Setback &setback) {
                          return whole_attempt(c, files, curl, run_limits, request, reply, said, setback);
                      });
}

// Cuts curl's output into lines, each with its line feed. A line may be as
// long as the whole reply (a tool call's arguments in one chunk); the reply
// limit bounds it. Only the bytes that just arrived are searched for a line
// feed, so a long line costs its length once.
class LineSplitter {
  public:
    template <class OnLine> bool feed(std::string_view data, OnLine &&on_line) {
        std::size_t from = pending_.size(); // pending_ holds no line feed
        pending_.append(data);
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending_.find('\n', from)) != std::string::npos; start = from = nl + 1)
            if (!on_line(pending_.substr(start, nl + 1 - start))) return false;
        pending_.erase(0, start);
        return true;
    }
    // What came after the last line feed.
    std::string rest() {
        std::string rest = std::move(pending_);
        pending_.clear();
        return rest;
    }

  private:
    std::string pending_;
};

// The text of a side message: one line, "(empty)" when nothing is left.
std::string side_or_empty(const std::string &side) {
    std::string line = one_line(side);
    return line.empty() ? "(empty)" : line;
}


// What send_stream returns when the endpoint refused to be asked for usage:
// nothing was shown of the stream, and the request can be made again.
constexpr int refused_stream_usage = 1;

int stream_attempt(Context &c, const RequestFiles &files, const SpawnOptions &curl, const RunLimits &run_limits,
                   const RequestLimits &request, bool asked_usage, tw_reply *reply, tw_buf *err,
                   tw_delta_fn on_delta, void *on_delta_ctx, Setback &setback) {
    OwnedBuf delta;
    if (tw_buf_init(delta.get()) != 0) return -1;
    Owner<tw_sse *, tw_sse_free> sse(tw_sse_new());
    if (!sse) return fail(err, "openai: out of memory");
    clear_attempt(files);

    std::string side, endpoint_error;
    bool saw_data = false, line_failed = false;
    UsageDetails details; // the latest reported, as the counts are
    std::string refusal;
    auto on_line = [&](const std::string &line) {
        if (line.rfind("data:", 0) == 0) {
            saw_data = true;
            if (mentions_usage_details(line)) details = usage_details(JsonTree(mcp_parse(line.c_str() + 5)).get());
            refusal += delta_refusal(line);
            // Some servers send their error as the one data line of a stream.
            if (endpoint_error.empty()) endpoint_error = error_object_message(std::string_view(line).substr(5));
        } else if (side.size() < side_text_cap) side.append(line, 0, side_text_cap - side.size());
        tw_buf_clear(delta.get());
        std::size_t content_before = sse->content.len, reasoning_before = sse->reasoning.len;
        int visible = tw_sse_line(sse.get(), line.c_str(), delta.get(), err);
        if (visible < 0) return !(line_failed = true);
        if (visible > 0 && on_delta && delta->len > 0) {
            // The kind follows what the line added: reasoning, answer text,
            // or else the name of a tool call.
            int kind = sse->reasoning.len > reasoning_before ? 3 : sse->content.len > content_before ? 1 : 2;
            on_delta(on_delta_ctx, kind, delta.c_str());
        }
        return true;
    };
    LineSplitter lines;
    RunResult r = run_to_end(curl, run_limits, [&](std::string_view piece) { return lines.feed(piece, on_line); });
    // curl ends the body with a line feed and the HTTP status.
    long status = std::strtol(lines.rest().c_str(), nullptr, 10);
    // Once answer text or a tool call has shown, another try would show a
    // second answer after the first; reasoning alone may be thought again.
    const bool answered = sse->content.len > 0 || sse->nslots > 0;
    auto may_retry = [&](Setback s) {
        if (!answered) setback = s;
    };
    if (line_failed) return -1; // the line's own message is in err
    if (r.end == DrainEnd::Silent) may_retry(setback_of(Transient::Silent));
    if (r.runner_failed() || r.end != DrainEnd::Eof) return unfinished(r, run_limits.cap.bytes, request, err);
    if (r.exit_code() != 0) {
        may_retry(curl_setback(r.exit_code()));
        std::string why = curl_failure(r, files.curl_says);
        std::string said = one_line(side);
        if (said.find_first_not_of(" \t") != std::string::npos) why = said.substr(0, 300) + " (" + why + ")";
        return fail(err, "openai: stream failed for %s: %s", c.url, why.c_str());
    }
    count_sent(c, files);
    // An endpoint that knows no stream_options answers 400 and names it.
    if (!saw_data && asked_usage && side.find("stream_options") != std::string::npos) return refused_stream_usage;
    // As for a whole request, a failed status is a reply the agent reports.
    if (!saw_data && status >= 300) {
        may_retry(status_setback(status, files));
        reply->status = status;
        // The line feed before the status is curl's own.
        std::string_view body(side);
        if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
        return (reply->text = dup_text(body)) ? 0 : -1;
    }
    if (!saw_data && !error_object_message(side).empty())
        return fail(err, "openai: endpoint error: %s", error_object_message(side).c_str());
    if (!saw_data) return fail(err, "openai: endpoint sent no SSE data: %.300s", side_or_empty(side).c_str());
    if (tw_sse_finish(sse.get(), reply, err) != 0) return -1;
    tw_logf("reply", "%s", reply->text ? reply->text : "");
    if ((!reply->text || !*reply->text) && reply->ncalls == 0) {
        tw_reply_free(reply);
        if (!refusal.empty()) return fail(err, "openai: the model refused: %s", one_line(refusal).c_str());
        if (!endpoint_error.empty()) return fail(err, "openai: endpoint error: %s", endpoint_error.c_str());
        if (!sse->done) may_retry(setback_of(Transient::Unfinished));
        return fail(err, "openai: stream ended with no answer: %.300s", side_or_empty(side).c_str());
    }
    add_details(c, details);
    return 0;
}

int send_stream(Context &c, const tw_conv *conv, tw_reply *reply, tw_buf *err, tw_delta_fn on_delta,
                void *on_delta_ctx) {
    const bool asked_usage = asks_stream_usage(c);
    return send_tried(c, conv, true, asked_usage, reply, err,
                      [&](const RequestFiles &files, const SpawnOptions &curl, const RunLimits &run_limits,
                          const RequestLimits &request, tw_buf *said, Setback &setback) {
                          return stream_attempt(c, files, curl, run_limits, request, asked_usage, reply, said,
                                                on_delta, on_delta_ctx, setback);
                      });
}

int openai_send(void *ctx, const tw_conv *conv, tw_reply *reply, tw_buf *err) {
    if (!ctx || !conv || !reply) return -1;
    return guarded(-1, err, "openai: out of memory",
                   [&] { return send_whole(*static_cast<Context *>(ctx), conv, reply, err); });
}

int openai_stream(void *ctx, const tw_conv *conv, tw_reply *reply, tw_buf *err, tw_delta_fn on_delta,
                  void *on_delta_ctx) {
    if (!ctx || !conv || !reply) return -1;
    return guarded(-1, err, "openai: out of memory", [&] {
        Context &c = *static_cast<Context *>(ctx);
        int rc = send_stream(c, conv, reply, err, on_delta, on_delta_ctx);
        if (rc != refused_stream_usage) return rc;
        // Remembered for the life of the context: every later stream goes without.
        std::atomic_ref<int>(c.no_stream_usage).store(1, std::memory_order_relaxed);
        tw_logf("openai", "%s", "the endpoint refused stream_options; streaming without usage counts");
        return send_stream(c, conv, reply, err, on_delta, on_delta_ctx);
    });
}

} // namespace
} // namespace tw::model

extern "C" TW_API tw_transport *tw_openai_transport(tw_transport *transport, const char *url, const char *model,
                                                    const char *key, const tw_registry *registry,
                                                    long timeout) noexcept {
    using tw::model::Context;
    if (!transport) return nullptr;
    // The context lives for the rest of the process.
    auto *c = static_cast<Context *>(std::calloc(1, sizeof(Context)));
    if (c) {
        tw::copy_field(c->url, url ? url : "");
        tw::copy_field(c->model, model ? model : "");
        tw::copy_field(c->key, key ? key : "");
        if (key) tw::guarded_void([&] { tw::remember_secret("api key", key); });
        c->registry = registry;
        c->timeout = timeout > 0 ? timeout : 180;
        c->next = tw::model::contexts.load();
        while (!tw::model::contexts.compare_exchange_weak(c->next, c)) {
        }
    }
    transport->send = tw::model::openai_send;
    transport->stream = tw::model::openai_stream;
    transport->ctx = c;
    return transport;
}

extern "C" TW_API void tw_openai_set_cancel(int *flag) noexcept { tw::set_cancel_flag(flag); }

extern "C" TW_API size_t tw_openai_bytes_sent(const tw_transport *transport) noexcept {
    using tw::model::Context;
    if (!transport || transport->send != tw::model::openai_send || !transport->ctx) return 0;
    return std::atomic_ref<std::size_t>(static_cast<Context *>(transport->ctx)->bytes_sent)
        .load(std::memory_order_relaxed);
}

extern "C" TW_API int tw_openai_usage_details(const tw_transport *transport, long *cached, long *reasoning) noexcept {
    using tw::model::Context;
    if (!transport || !transport->ctx) return -1;
    if (transport->send != tw::model::openai_send)
        return tw::model::reported_usage_details(transport->ctx, cached, reasoning) ? 0 : -1;
    auto *c = static_cast<Context *>(transport->ctx);
    if (cached) *cached = std::atomic_ref<long>(c->cached_tokens).load(std::memory_order_relaxed);
    if (reasoning) *reasoning = std::atomic_ref<long>(c->reasoning_tokens).load(std::memory_order_relaxed);
    return 0;
}
