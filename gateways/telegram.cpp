// The Telegram gateway: long-polls the Bot API, answers allowed senders
// through plugin commands, command scripts or an agent turn in the chat's
// own conversation, and sends the answer back in chunks.
#include "gateways/telegram.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <utility>

#include "core/buf.hpp"
#include "core/secrets.hpp"
#include "gateways/telegram_chats.hpp"
#include "gateways/telegram_chunk.hpp"
#include "gateways/telegram_request.hpp"
#include "gateways/telegram_typing.hpp"
#include "platform/boundary.hpp"
#include "platform/fail.hpp"
#include "platform/json.hpp"
#include "platform/owned_buf.hpp"
#include "platform/stop_signal.hpp"
#include "platform/visible.hpp"

namespace tw::telegram {
namespace {

constexpr const char *default_api = "https://api.telegram.org";
constexpr std::size_t allow_max = 255;
constexpr std::size_t command_name_max = 31;
constexpr std::size_t script_prompt_max = 4095;
// The chat command that starts the chat's conversation afresh, and its reply.
constexpr std::string_view fresh_start_command = "new";
constexpr std::string_view fresh_start_reply = "Neues Gespräch begonnen.";

} // namespace

std::string api_url(const char *token, const char *method) {
    const char *base = std::getenv("TARNWICK_TELEGRAM_API");
    std::string url = base && *base ? base : default_api;
    url += "/bot";
    url += token;
    url += '/';
    url += method;
    return url;
}

namespace {

// A failure the gateway carries on after: one status line on standard
// error (the text may quote the Bot API, so its control bytes are shown, not
// sent to the terminal), and the error buffer is clear for the next request.
void report(tw_buf *err, const char *fallback) {
    std::fprintf(stderr, "tarnwick: %s\n", tw::visible(err->len ? err->data : fallback, tw::LineFeeds::Show).c_str());
    tw_buf_clear(err);
}

// A Telegram id; a value no 64-bit integer can hold (NaN, out of range)
// reads as 0, which no chat or sender has.
long long json_id(const mcp_json *object, const char *name) {
    double id = mcp_arg_num(object, name, 0);
    return id >= -9.2e18 && id <= 9.2e18 ? static_cast<long long>(id) : 0;
}

// Waits ms, or until a stop is requested: wake_fd (when not -1) becomes
// readable then, and a stop signal interrupts the wait in any case.
void pause_ms(int ms, const std::atomic<bool> &stop, int wake_fd) {
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + std::chrono::milliseconds(ms);
    for (auto now = clock::now(); !stop && now < until; now = clock::now()) {
        pollfd wake{wake_fd, POLLIN, 0}; // poll ignores a negative descriptor
        ::poll(&wake, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
    }
}

class Gateway {
  public:
    Gateway(tw_agent *agent, tw_host *host, const char *token, tw_buf *err, const Limits &limits)
        : agent_(agent), host_(host), token_(token), err_(err), limits_(limits),
          chats_(agent ? agent->conv : nullptr, limits.chats_kept) {}

    // The loop of polls; returns when stop is set.
    void serve(const char *allow, const std::atomic<bool> &stop, int wake_fd);

  private:
    void handle_update(const mcp_json *update, const char *allow);
    void handle_message(long long chat, const char *text);
    // Replaces the prompt when text is a slash command; true when a plugin
    // command or the gateway's own fresh start answered it and no agent turn
    // is needed.
    bool answer_command(long long chat, const char *text, std::string &prompt);
    // The agent turn, in the chat's own conversation.
    int run_turn(long long chat, const std::string &prompt);
    void send_reply(long long chat, std::string_view text);
    int send_chunk(long long chat, std::string_view chunk);

    tw_agent *agent_;
    tw_host *host_;
    const char *token_;
    tw_buf *err_;
    Limits limits_;
    long long offset_ = 0;
    OwnedBuf poll_reply_, answer_, agent_err_;
    Chats chats_;
};

void Gateway::serve(const char *allow, const std::atomic<bool> &stop, int wake_fd) {
    while (!stop) {
        tw_buf_clear(poll_reply_.get());
        std::string url = api_url(token_, "getUpdates") + "?timeout=" + std::to_string(limits_.poll_wait_s) +
                          "&offset=" + std::to_string(offset_);
        if (request(url, nullptr, poll_reply_.get(), err_, limits_.silence_ms) != 0) {
            report(err_, "poll failed");
            pause_ms(limits_.retry_ms, stop, wake_fd);
            continue;
        }
        tw::JsonTree reply(mcp_parse(poll_reply_.c_str()));
        if (!reply) continue;
        const mcp_json *result = mcp_arg(reply.get(), "result");
        if (mcp_arg_bool(reply.get(), "ok", 0) != 1 || !result) {
            pause_ms(limits_.retry_ms, stop, wake_fd);
            continue;
        }
        for (size_t i = 0; i < mcp_array_len(result); ++i) handle_update(mcp_array_at(result, i), allow);
    }
}

void Gateway::handle_update(const mcp_json *update, const char *allow) {
    offset_ = json_id(update, "update_id") + 1;
    const mcp_json *message = mcp_arg(update, "message");
    const char *text = mcp_arg_string(message, "text");
    long long chat = json_id(mcp_arg(message, "chat"), "id");
    if (!text || !*text || chat == 0) return;
    long long sender = json_id(mcp_arg(message, "from"), "id");
    if (!allowed(allow, sender)) {
        std::fprintf(stderr, "tarnwick: ignoring message from %lld\n", sender);
        return;
    }
    handle_message(chat, text);
}

bool Gateway::answer_command(long long chat, const char *text, std::string &prompt) {
    if (text[0] != '/' || text[1] == '\0') return false;
    std::string_view rest(text + 1);
    std::string name(rest.substr(0, std::min(rest.find(' '), rest.size())));
    rest.remove_prefix(name.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (name.size() > command_name_max) name.resize(command_name_max);
    std::string args(rest);

    if (name == fresh_start_command) {
        chats_.forget(chat);
        send_reply(chat, fresh_start_reply);
        return true;
    }
    if (host_ && tw_host_command(host_, name.c_str(), args.c_str(), answer_.get()) == 0) {
        send_reply(chat, answer_->len ? answer_.view() : "(leer)");
        tw_buf_clear(err_);
        return true;
    }
    tw_buf_clear(answer_.get());
    char dir[700];
    if (tw_cmdscript_dir(nullptr, dir, sizeof dir) == 0 && tw_cmdscript_exists(dir, name.c_str()) &&
        tw_slash_script(dir, name.c_str(), args.c_str(), answer_.get()) == 0)
        prompt.assign(answer_.view().substr(0, script_prompt_max));
    tw_buf_clear(answer_.get());
    return false;
}

void Gateway::handle_message(long long chat, const char *text) {
    tw_buf_clear(answer_.get());
    tw_buf_clear(agent_err_.get());
    std::string prompt = text;
    if (answer_command(chat, text, prompt)) return;

    Typing typing(token_, chat, limits_);
    typing.start();
    if (run_turn(chat, prompt) == 0) {
        typing.stop();
        send_reply(chat, answer_->len ? answer_.view() : "(leer)");
    } else {
        send_reply(chat, agent_err_->len ? agent_err_.view() : "turn failed");
        typing.stop();
    }
    tw_buf_clear(err_);
}

int Gateway::run_turn(long long chat, const std::string &prompt) {
    if (!agent_) return -1; // a turn without an agent fails as tw_agent_run would, without a message
    tw_conv *conv = guarded<tw_conv *>(nullptr, [&] { return &chats_.of(chat); });
    if (!conv) return fail(agent_err_.get(), "telegram: out of memory");
    // The caller's record is lent to the chat for this turn only.
    tw_conv *callers = std::exchange(agent_->conv, conv);
    int rc = tw_agent_run(agent_, prompt.c_str(), answer_.get(), agent_err_.get());
    agent_->conv = callers;
    return rc;
}

// A chunk that cannot be built, sent or is refused is reported, and the
// rest of the answer is still tried: one message's failure never stops the
// gateway, and a reader learns more from a gap than from a silent end.
void Gateway::send_reply(long long chat, std::string_view text) {
    size_t at = 0;
    do {
        size_t length = chunk_length(text.substr(at));
        if (send_chunk(chat, text.substr(at, length)) != 0) report(err_, "telegram: sendMessage failed");
        at += length;
    } while (at < text.size());
}

int Gateway::send_chunk(long long chat, std::string_view chunk) {
    return guarded(-1, err_, "telegram: out of memory", [&] {
        OwnedBuf body, reply;
        appendf(body.get(), "{\"chat_id\":%lld,\"text\":\"", chat);
        append_json(body.get(), chunk);
        append(body.get(), "\"}");
        if (request(api_url(token_, "sendMessage"), body.c_str(), reply.get(), err_, limits_.silence_ms) != 0)
            return -1;
        if (!std::strstr(reply.c_str(), "\"ok\":true"))
            return fail(err_, "telegram: sendMessage refused: %.200s", reply.c_str());
        return 0;
    });
}

} // namespace

bool allowed(const char *allow, long long sender) {
    if (!allow || !*allow || sender == 0) return false;
    std::string list(allow, strnlen(allow, allow_max));
    for (size_t at = 0; at < list.size();) {
        size_t end = list.find_first_of(", ", at);
        if (end == std::string::npos) end = list.size();
        if (end > at && std::strtoll(list.substr(at, end - at).c_str(), nullptr, 10) == sender) return true;
        at = end + 1;
    }
    return false;
}

int run(tw_agent *agent, tw_host *host, const char *token, const char *allow, tw_buf *err,
        const std::atomic<bool> &stop, const Limits &limits, int wake_fd) {
    OwnedBuf own_err; // request errors are collected somewhere even without a caller's buffer
    Gateway gateway(agent, host, token, err ? err : own_err.get(), limits);
    std::fprintf(stderr, "tarnwick: gateway listening (allow: %s)\n", allow && *allow ? allow : "nobody");
    gateway.serve(allow, stop, wake_fd);
    std::fprintf(stderr, "tarnwick: gateway stopped\n");
    return 0;
}

} // namespace tw::telegram

extern "C" TW_API int tw_telegram_run(tw_agent *agent, tw_host *host, const char *token, const char *allow,
                                      tw_buf *err) noexcept {
    return tw::guarded(-1, [&] {
        // A stop request ends a pause at once and the loop after the request
        // in flight; a second signal of the same kind ends the process.
        tw::StopSignal stop;
        if (token) tw::remember_secret("telegram token", token);
        return tw::telegram::run(agent, host, token, allow, err, stop.flag(), tw::telegram::Limits{},
                                 stop.wake_fd());
    });
}
