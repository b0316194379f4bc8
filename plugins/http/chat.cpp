// The http transport's two functions. The request body is the library's own
// (tw_openai_request, with the usage option the library's streams ask for),
// the reply is read by the library's own readers, and each failure is worded
// as the library's curl transport words it, so that a user, a test or a
// script sees one transport as the other. What the library keeps to itself
// (its per-transport token details, its reading of refusals and of error
// objects sent with status 200) this transport does not report.
#include "chat.hpp"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <unistd.h>

#include "carrier.hpp"

namespace twhttp {
namespace {

// What is kept of non-SSE text an endpoint sent to a streamed request.
constexpr std::size_t side_text_cap = 4096;
constexpr std::size_t default_reply_limit = std::size_t{64} << 20;

struct Context {
    std::function<Settings()> settings;
    std::atomic<bool> no_stream_usage{false}; // the endpoint refused stream_options once
};

__attribute__((format(printf, 2, 3))) int fail(tw_buf *err, const char *format, ...) {
    if (!err) return -1;
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    tw_buf_puts(err, line);
    return -1;
}

// Trailing line breaks dropped, inner ones shown as one space each.
std::string one_line(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        line += text[i] == '\n' || text[i] == '\r' ? ' ' : text[i];
    }
    return line;
}

// TARNWICK_MAX_REPLY_BYTES as the library reads it; 0 with the library's
// message when it is not a whole number of bytes from 1 up.
std::size_t reply_limit(tw_buf *err) {
    const char *text = std::getenv("TARNWICK_MAX_REPLY_BYTES");
    if (!text) return default_reply_limit;
    char *end = nullptr;
    errno = 0;
    unsigned long long bytes = *text >= '0' && *text <= '9' ? std::strtoull(text, &end, 10) : 0;
    if (bytes && !*end && errno != ERANGE) return static_cast<std::size_t>(bytes);
    fail(err, "openai: TARNWICK_MAX_REPLY_BYTES is not a whole number of bytes from 1 up: '%s'", text);
    return 0;
}

// The body the library's transport sends for conv; empty when it cannot be built.
std::string request_body(const tw_conv *conv, const Settings &s, bool stream, bool stream_usage) {
    tw_buf buf{};
    std::unique_ptr<tw_buf, decltype(&tw_buf_free)> owned(&buf, tw_buf_free);
    if (tw_buf_init(&buf) != 0 || tw_openai_request(conv, s.model.c_str(), s.registry, stream, &buf) != 0) return {};
    std::string body(buf.data, buf.len);
    // A stream carries its token counts only when asked to; the member goes
    // where the library's transport puts it, right after "stream":true.
    const std::string_view streaming = "\"stream\":true";
    if (std::size_t at = body.find(streaming); stream_usage && at != std::string::npos)
        body.insert(at + streaming.size(), ",\"stream_options\":{\"include_usage\":true}");
    return body;
}

// TARNWICK_DUMP_REQUEST and the wire log get the body, as from the library.
void note_request(const std::string &body) {
    if (const char *path = std::getenv("TARNWICK_DUMP_REQUEST"); path && *path)
        if (FILE *dump = std::fopen(path, "we")) {
            std::fwrite(body.data(), 1, body.size(), dump);
            std::fclose(dump);
        }
    tw_log_wire(tw_log_dir(), "request", body.c_str(), body.size());
}

Post post_of(const Settings &s, const std::string &body, bool stream, std::size_t limit) {
    Post p;
    p.url = s.url;
    p.headers = {"Content-Type: application/json"};
    if (!s.key.empty()) p.headers.push_back("Authorization: Bearer " + s.key);
    p.body = body;
    p.timeout_s = s.timeout_s;
    p.silence_ms = stream ? s.silence_ms : -1;
    p.max_bytes = limit;
    return p;
}

// Why the transfer did not complete, in the line the curl program writes
// for it, and what that means where the cause is plain.
std::string transfer_failure(const Outcome &o) {
    std::string said = "curl: (" + std::to_string(o.code) + ") " + one_line(o.error);
    if (said.size() > 300) said.resize(300);
    // libcurl's results for a host it cannot resolve and a server it cannot connect to.
    if (o.code == 6 || o.code == 7) return "the endpoint cannot be reached: " + said;
    return said;
}

std::string seconds_text(int ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", ms / 1000.0);
    return text;
}

// A transfer a limit ended before it was over.
int unfinished(const Outcome &o, const Settings &s, std::size_t limit, tw_buf *err) {
    switch (o.end) {
    case End::TooLarge:
        return fail(err, "openai: reply larger than %zu bytes (TARNWICK_MAX_REPLY_BYTES); nothing of it was kept",
                    limit);
    case End::Silent:
        return fail(err, "openai: the endpoint sent nothing for %s (TARNWICK_SILENCE_SECONDS)",
                    seconds_text(s.silence_ms).c_str());
    case End::Cancelled: return fail(err, "cancelled");
    default: return fail(err, "%s", tw_openai_cancelled() ? "cancelled" : "openai: read failed");
    }
}

char *dup_text(std::string_view text) {
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy) {
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
    }
    return copy;
}

// One request about to go: its settings, its reply limit and its body,
// already dumped and logged.
struct Prepared {
    Settings s;
    std::size_t limit = 0;
    std::string body;
};

// Nothing, with the message in err, when the request cannot be made.
std::optional<Prepared> prepare(Context &c, const tw_conv *conv, bool stream, bool stream_usage, tw_buf *err) {
    Prepared p;
    p.s = c.settings();
    if (!(p.limit = reply_limit(err))) return std::nullopt;
    p.body = request_body(conv, p.s, stream, stream_usage);
    if (p.body.empty()) {
        fail(err, "openai: cannot build the request");
        return std::nullopt;
    }
    note_request(p.body);
    return p;
}

int send_whole(Context &c, const tw_conv *conv, tw_reply *reply, tw_buf *err) {
    std::optional<Prepared> p = prepare(c, conv, false, false, err);
    if (!p) return -1;
    const Settings &s = p->s;
    const std::size_t limit = p->limit;
    std::string output;
    Outcome o = post(post_of(s, p->body, false, limit), [&](std::string_view piece) {
        output.append(piece);
        return true;
    });
    if (o.end != End::Done) return unfinished(o, s, limit, err);
    if (o.code != 0) return fail(err, "openai: transfer failed for %s: %s", s.url.c_str(), transfer_failure(o).c_str());
    // Logged as the curl program's output is: the body, a line feed, the status.
    std::string logged = output + "\n" + std::to_string(o.status);
    tw_log_wire(tw_log_dir(), "response", logged.c_str(), logged.size());
    if (o.status < 200 || o.status > 299) {
        reply->status = o.status;
        return (reply->text = dup_text(output)) ? 0 : -1;
    }
    if (tw_openai_reply(output.c_str(), reply, err) != 0) return -1;
    reply->status = o.status;
    return 0;
}

// Hands on each whole line, its line feed attached, as it completes.
class Lines {
  public:
    template <class OnLine> bool feed(std::string_view data, OnLine &&on_line) {
        std::size_t from = pending_.size();
        pending_.append(data);
        std::size_t start = 0, nl;
        while ((nl = pending_.find('\n', from)) != std::string::npos) {
            if (!on_line(pending_.substr(start, nl + 1 - start))) return false;
            start = from = nl + 1;
        }
        pending_.erase(0, start);
        return true;
    }
    // A last line without its line feed.
    const std::string &rest() const { return pending_; }

  private:
    std::string pending_;
};

// What stream returns when the endpoint refused to be asked for usage:
// nothing was shown, and the request can be made again without.
constexpr int refused_stream_usage = 1;

int send_stream(Context &c, const tw_conv *conv, tw_reply *reply, tw_buf *err, tw_delta_fn on_delta,
                void *on_delta_ctx) {
    const bool asked_usage = !c.no_stream_usage.load();
    std::unique_ptr<tw_sse, decltype(&tw_sse_free)> sse(tw_sse_new(), tw_sse_free);
    tw_buf delta{};
    std::unique_ptr<tw_buf, decltype(&tw_buf_free)> owned_delta(&delta, tw_buf_free);
    if (!sse || tw_buf_init(&delta) != 0) return fail(err, "openai: out of memory");
    std::optional<Prepared> p = prepare(c, conv, true, asked_usage, err);
    if (!p) return -1;
    const Settings &s = p->s;
    const std::size_t limit = p->limit;

    std::string side;
    bool saw_data = false, line_failed = false;
    auto on_line = [&](const std::string &line) {
        if (line.rfind("data:", 0) == 0) saw_data = true;
        else if (side.size() < side_text_cap) side.append(line, 0, side_text_cap - side.size());
        tw_buf_clear(&delta);
        std::size_t content_before = sse->content.len, reasoning_before = sse->reasoning.len;
        int visible = tw_sse_line(sse.get(), line.c_str(), &delta, err);
        if (visible < 0) return !(line_failed = true);
        if (visible > 0 && on_delta && delta.len > 0) {
            int kind = sse->reasoning.len > reasoning_before ? 3 : sse->content.len > content_before ? 1 : 2;
            on_delta(on_delta_ctx, kind, delta.data);
        }
        return true;
    };
    Lines lines;
    Outcome o =
        post(post_of(s, p->body, true, limit), [&](std::string_view piece) { return lines.feed(piece, on_line); });
    if (line_failed) return -1; // the line's own message is in err
    if (o.end != End::Done) return unfinished(o, s, limit, err);
    // A last line without a line feed is part of what the endpoint said.
    if (side.size() < side_text_cap) side.append(lines.rest(), 0, side_text_cap - side.size());
    if (o.code != 0) {
        std::string why = transfer_failure(o), said = one_line(side);
        if (said.find_first_not_of(" \t") != std::string::npos) why = said.substr(0, 300) + " (" + why + ")";
        return fail(err, "openai: stream failed for %s: %s", s.url.c_str(), why.c_str());
    }
    if (!saw_data && asked_usage && side.find("stream_options") != std::string::npos) return refused_stream_usage;
    if (!saw_data && o.status >= 300) {
        reply->status = o.status;
        return (reply->text = dup_text(side)) ? 0 : -1;
    }
    std::string shown = one_line(side);
    if (shown.empty()) shown = "(empty)";
    if (!saw_data) return fail(err, "openai: endpoint sent no SSE data: %.300s", shown.c_str());
    if (tw_sse_finish(sse.get(), reply, err) != 0) return -1;
    tw_logf("reply", "%s", reply->text ? reply->text : "");
    if ((!reply->text || !*reply->text) && reply->ncalls == 0) {
        tw_reply_free(reply);
        return fail(err, "openai: stream ended with no answer: %.300s", shown.c_str());
    }
    return 0;
}

// The boundary: nothing thrown gets out to the agent loop.
template <class Work> int guarded(tw_buf *err, Work &&work) {
    try {
        return work();
    } catch (...) {
        return fail(err, "openai: out of memory");
    }
}

int http_send(void *ctx, const tw_conv *conv, tw_reply *reply, tw_buf *err) {
    if (!ctx || !conv || !reply) return -1;
    return guarded(err, [&] { return send_whole(*static_cast<Context *>(ctx), conv, reply, err); });
}

int http_stream(void *ctx, const tw_conv *conv, tw_reply *reply, tw_buf *err, tw_delta_fn on_delta,
                void *on_delta_ctx) {
    if (!ctx || !conv || !reply) return -1;
    return guarded(err, [&] {
        Context &c = *static_cast<Context *>(ctx);
        int rc = send_stream(c, conv, reply, err, on_delta, on_delta_ctx);
        if (rc != refused_stream_usage) return rc;
        c.no_stream_usage.store(true);
        tw_logf("openai", "%s", "the endpoint refused stream_options; streaming without usage counts");
        return send_stream(c, conv, reply, err, on_delta, on_delta_ctx);
    });
}

} // namespace

tw_transport chat_transport(std::function<Settings()> settings) {
    // Every context lives for the rest of the process, as the host keeps
    // the transport, and stays reachable.
    static std::mutex made_lock;
    static std::list<Context> made;
    std::lock_guard<std::mutex> hold(made_lock);
    Context &c = made.emplace_back();
    c.settings = std::move(settings);
    return tw_transport{http_send, http_stream, &c};
}

} // namespace twhttp
