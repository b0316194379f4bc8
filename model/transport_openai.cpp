// The built-in transport for an OpenAI-compatible endpoint: the request body
// goes to a private temporary file, curl POSTs it, and its output comes back
// through a pipe, whole with the HTTP status appended or as an SSE stream.
// The key reaches curl only through a second private file (-H @file).
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include "core/reply_limit.hpp"
#include "core/request_work.hpp"
#include "platform/curl.hpp"
#include "model/endpoint_words.hpp"
#include "model/model.hpp"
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
    std::size_t body_bytes = 0;
};

// Counts a body curl sent: its transfer ran to the end.
void count_sent(Context &c, const RequestFiles &files) {
    std::atomic_ref<std::size_t>(c.bytes_sent).fetch_add(files.body_bytes, std::memory_order_relaxed);
}

// Builds the body, writes the files and describes the curl run that sends
// them. 0, or -1 with the message in err.
int prepare(const Context &c, const tw_conv *conv, bool stream, RequestFiles &files, SpawnOptions &curl,
            tw_buf *err) {
    OwnedBuf body;
    if (tw_openai_request(conv, c.model, c.registry, stream, body.get()) != 0)
        return fail(err, "openai: cannot build the request");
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

    CurlTransfer transfer;
    transfer.seconds = c.timeout;
    transfer.error_file = files.curl_says.path();
    transfer.stream = stream;
    transfer.body = "@" + files.body.path();
    if (c.key[0]) transfer.header_file = files.headers.path();
    transfer.status_line = !stream;
    transfer.url = c.url;
    curl = curl_options(transfer);
    return 0;
}

// A reader that stops (a failed append or line) ends curl at once, and so
// does output past the reply limit. What the caller left for the request
// is done while curl runs.
RunLimits limits(std::size_t reply_bytes) {
    RunLimits l;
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
int unfinished(RunResult &r, std::size_t limit, tw_buf *err) {
    if (r.runner_failed()) return fail(err, "openai: %s", r.runner_error().c_str());
    if (r.cut)
        return fail(err, "openai: reply larger than %zu bytes (TARNWICK_MAX_REPLY_BYTES); nothing of it was kept",
                    limit);
    return fail(err, "%s", r.end == DrainEnd::Cancelled || cancel_requested() ? "cancelled" : "openai: read failed");
}

int send_whole(Context &c, const tw_conv *conv, tw_reply *reply, tw_buf *err) {
    OwnedBuf output;
    if (tw_buf_init(output.get()) != 0) return fail(err, "openai: out of memory");
    std::size_t limit = reply_bytes(err);
    if (!limit) return -1;
    RequestFiles files;
    SpawnOptions curl;
    if (prepare(c, conv, false, files, curl, err) != 0) return -1;
    RunResult r = run_to_end(curl, limits(limit), [&](std::string_view piece) {
        return tw_buf_add(output.get(), piece.data(), piece.size()) == 0;
    });
    if (r.runner_failed() || r.end != DrainEnd::Eof) return unfinished(r, limit, err);
    if (r.exit_code() != 0)
        return fail(err, "openai: transfer failed for %s: %s", c.url, curl_failure(r, files.curl_says).c_str());
    count_sent(c, files);
    tw_log_wire(tw_log_dir(), "response", output.c_str(), output.view().size());

    std::string_view out = output.view();
    std::size_t last = out.rfind('\n');
    if (out.size() <= 1 || last == std::string_view::npos) return fail(err, "openai: unparseable response (no status)");
    long status = std::strtol(output.c_str() + last + 1, nullptr, 10);
    std::string body(out.substr(0, last));
    if (status < 200 || status > 299) {
        reply->status = status;
        return (reply->text = dup_text(body)) ? 0 : -1;
    }
    if (tw_openai_reply(body.c_str(), reply, err) != 0) return -1;
    reply->status = status;
    return 0;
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
    template <class OnLine> bool finish(OnLine &&on_line) {
        if (pending_.empty()) return true;
        std::string rest = std::move(pending_);
        pending_.clear();
        return on_line(rest);
    }

  private:
    std::string pending_;
};

// The text of a side message: one line, "(empty)" when nothing is left.
std::string side_or_empty(const std::string &side) {
    std::string line = one_line(side);
    return line.empty() ? "(empty)" : line;
}


int send_stream(Context &c, const tw_conv *conv, tw_reply *reply, tw_buf *err, tw_delta_fn on_delta,
                void *on_delta_ctx) {
    OwnedBuf delta;
    if (tw_buf_init(delta.get()) != 0) return -1;
    Owner<tw_sse *, tw_sse_free> sse(tw_sse_new());
    if (!sse) return fail(err, "openai: out of memory");
    std::size_t limit = reply_bytes(err);
    if (!limit) return -1;
    RequestFiles files;
    SpawnOptions curl;
    if (prepare(c, conv, true, files, curl, err) != 0) return -1;

    std::string side, endpoint_error;
    bool saw_data = false, line_failed = false;
    auto on_line = [&](const std::string &line) {
        if (line.rfind("data:", 0) == 0) {
            saw_data = true;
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
    RunResult r = run_to_end(curl, limits(limit), [&](std::string_view piece) { return lines.feed(piece, on_line); });
    if (!r.runner_failed() && r.end == DrainEnd::Eof) lines.finish(on_line);
    if (line_failed) return -1; // the line's own message is in err
    if (r.runner_failed() || r.end != DrainEnd::Eof) return unfinished(r, limit, err);
    if (r.exit_code() != 0) {
        std::string why = curl_failure(r, files.curl_says);
        std::string said = one_line(side);
        if (said.find_first_not_of(" \t") != std::string::npos) why = said.substr(0, 300) + " (" + why + ")";
        return fail(err, "openai: stream failed for %s: %s", c.url, why.c_str());
    }
    count_sent(c, files);
    if (!saw_data && !error_object_message(side).empty())
        return fail(err, "openai: endpoint error: %s", error_object_message(side).c_str());
    if (!saw_data) return fail(err, "openai: endpoint sent no SSE data: %.300s", side_or_empty(side).c_str());
    if (tw_sse_finish(sse.get(), reply, err) != 0) return -1;
    tw_logf("reply", "%s", reply->text ? reply->text : "");
    if ((!reply->text || !*reply->text) && reply->ncalls == 0) {
        tw_reply_free(reply);
        if (!endpoint_error.empty()) return fail(err, "openai: endpoint error: %s", endpoint_error.c_str());
        return fail(err, "openai: stream ended with no answer: %.300s", side_or_empty(side).c_str());
    }
    return 0;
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
        return send_stream(*static_cast<Context *>(ctx), conv, reply, err, on_delta, on_delta_ctx);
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
