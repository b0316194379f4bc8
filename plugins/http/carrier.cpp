// The kept connections: each is a libcurl multi handle with one easy
// handle. The multi handle keeps the connection when a transfer is over, so
// the next request on it skips the TCP and TLS handshakes; driving it by
// hand lets the cancel flag and the silence limit be looked at between waits
// of at most 200 ms, as the library's transport looks at them.
#include "carrier.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "tarnwick.h"

namespace twhttp {
namespace {

constexpr int cancel_poll_ms = 200;

using Clock = std::chrono::steady_clock;

struct Kept {
    CURLM *multi = nullptr;
    CURL *easy = nullptr;
    ~Kept() {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }
};

std::mutex pool_lock;
// Connections not in use; they live as long as the process.
std::vector<std::unique_ptr<Kept>> idle;

std::unique_ptr<Kept> take() {
    {
        std::lock_guard<std::mutex> hold(pool_lock);
        if (!idle.empty()) {
            std::unique_ptr<Kept> k = std::move(idle.back());
            idle.pop_back();
            return k;
        }
    }
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto k = std::make_unique<Kept>();
    k->multi = curl_multi_init();
    k->easy = curl_easy_init();
    if (!k->multi || !k->easy) throw std::bad_alloc();
    return k;
}

void give_back(std::unique_ptr<Kept> k) {
    std::lock_guard<std::mutex> hold(pool_lock);
    idle.push_back(std::move(k));
}

struct Transfer {
    const Post &request;
    const Sink &sink;
    std::size_t bytes = 0;
    Clock::time_point last_piece = Clock::now();
    End stopped = End::Done;
};

std::size_t on_body(char *data, std::size_t size, std::size_t n, void *user) {
    auto &t = *static_cast<Transfer *>(user);
    std::size_t len = size * n;
    t.last_piece = Clock::now();
    if (len > t.request.max_bytes - t.bytes) {
        t.stopped = End::TooLarge;
        return 0;
    }
    t.bytes += len;
    if (!t.sink(std::string_view(data, len))) {
        t.stopped = End::Refused;
        return 0;
    }
    return len;
}

// The curl program takes its certificate authorities from these variables;
// libcurl leaves them to its caller.
void certificate_authorities(CURL *easy) {
    const char *bundle = std::getenv("CURL_CA_BUNDLE");
    if (!bundle || !*bundle) bundle = std::getenv("SSL_CERT_FILE");
    if (bundle && *bundle) curl_easy_setopt(easy, CURLOPT_CAINFO, bundle);
    const char *dir = std::getenv("SSL_CERT_DIR");
    if (dir && *dir) curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
}

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

HeaderList header_list(const Post &request) {
    HeaderList list(nullptr, curl_slist_free_all);
    for (const std::string &line : request.headers) {
        curl_slist *more = curl_slist_append(list.get(), line.c_str());
        if (!more) throw std::bad_alloc();
        list.release();
        list.reset(more);
    }
    return list;
}

// The options of the curl program's run, set afresh on the kept handle:
// resetting it keeps its connection.
void describe(CURL *easy, const Post &request, const curl_slist *headers, Transfer &t, char *error) {
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, request.timeout_s);
    // The curl program names itself so; some gateways look at it.
    static const std::string agent = std::string("curl/") + curl_version_info(CURLVERSION_NOW)->version;
    curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L); // several threads may post at once
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    certificate_authorities(easy);
    // Proxies come from http_proxy, https_proxy, all_proxy and no_proxy,
    // which libcurl reads itself as the curl program does.
}

// Runs the transfer on the kept multi handle until it ends or a limit ends it.
Outcome drive(Kept &k, Transfer &t, const char *error) {
    Outcome out;
    for (;;) {
        int running = 0;
        curl_multi_perform(k.multi, &running);
        int left = 0;
        while (CURLMsg *msg = curl_multi_info_read(k.multi, &left))
            if (msg->msg == CURLMSG_DONE) {
                out.code = msg->data.result;
                running = 0;
            }
        if (t.stopped != End::Done) {
            out.end = t.stopped;
            return out;
        }
        if (!running) break;
        if (tw_openai_cancelled()) {
            out.end = End::Cancelled;
            return out;
        }
        int wait_ms = cancel_poll_ms;
        if (t.request.silence_ms >= 0) {
            auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.last_piece).count();
            if (quiet >= t.request.silence_ms) {
                out.end = End::Silent;
                return out;
            }
            wait_ms = static_cast<int>(std::min<long long>(wait_ms, t.request.silence_ms - quiet));
        }
        curl_multi_poll(k.multi, nullptr, 0, wait_ms, nullptr);
    }
    if (out.code != CURLE_OK) out.error = *error ? error : curl_easy_strerror(static_cast<CURLcode>(out.code));
    long status = 0;
    curl_easy_getinfo(k.easy, CURLINFO_RESPONSE_CODE, &status);
    out.status = status;
    return out;
}

} // namespace

Outcome post(const Post &request, const Sink &sink) {
    std::unique_ptr<Kept> k = take();
    HeaderList headers = header_list(request);
    Transfer t{request, sink};
    char error[CURL_ERROR_SIZE] = "";
    describe(k->easy, request, headers.get(), t, error);
    curl_multi_add_handle(k->multi, k->easy);
    Outcome out = drive(*k, t, error);
    // A transfer ended early takes its connection with it; a finished one
    // leaves it in the multi handle for the next request.
    curl_multi_remove_handle(k->multi, k->easy);
    give_back(std::move(k));
    return out;
}

} // namespace twhttp
