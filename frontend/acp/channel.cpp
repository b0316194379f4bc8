// The editor's JSON-RPC stream: framing, writing from several threads and
// matching the editor's answers to the requests the agent is waiting on.
#include "channel.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "platform/json_text.hpp"

namespace front::acp {

// The 3 asks for a descriptor of at least that number, so the copies cannot land on a standard
// stream. Close-on-exec keeps them out of child programs.
Channel::Channel()
    : in_(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3)), out_(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)) {
    // Text still buffered must leave through the old output; after the dup2 below it would come
    // out on standard error.
    std::fflush(stdout);
    tw::Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_in) ::dup2(null_in.get(), STDIN_FILENO);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

// Lines already in pending_ are served before reading again, since one read may bring several
// messages or part of one.
bool Channel::read_line(std::string &line) {
    char chunk[65536];
    for (;;) {
        auto feed = pending_.find('\n');
        if (feed != std::string::npos) {
            line.assign(pending_, 0, feed);
            pending_.erase(0, feed + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        ssize_t got = ::read(in_.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // A last message without its line feed still counts.
            line.swap(pending_);
            // After the swap pending_ holds whatever the caller's string contained, so it is
            // cleared; the next call then finds nothing left over.
            pending_.clear();
            return !line.empty();
        }
        pending_.append(chunk, static_cast<size_t>(got));
    }
}

void Channel::send(const std::string &json) {
    std::string line = json + "\n";
    // The lock covers the whole loop because one message may need several writes.
    std::lock_guard<std::mutex> lock(write_mu_);
    size_t done = 0;
    while (done < line.size()) {
        ssize_t put = ::write(out_.get(), line.data() + done, line.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return; // the editor left; its end of input follows
        done += static_cast<size_t>(put);
    }
}

// The id is pasted in unquoted, so it must already be JSON text, such as 7 or "a" with its quotes.
void Channel::respond(const std::string &id, const std::string &result_json) {
    send("{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":" + result_json + "}");
}

void Channel::respond_error(const std::string &id, int code, const std::string &message) {
    send("{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"error\":{\"code\":" + std::to_string(code) +
         ",\"message\":" + tw::json_string(message.c_str()) + "}}");
}

void Channel::notify(const std::string &method, const std::string &params_json) {
    send("{\"jsonrpc\":\"2.0\",\"method\":" + tw::json_string(method.c_str()) + ",\"params\":" + params_json + "}");
}

std::optional<Answer> Channel::call(const std::string &method, const std::string &params_json,
                                    const int *abandon) {
    long id = 0;
    {
        std::lock_guard<std::mutex> lock(calls_mu_);
        if (closed_) return std::nullopt;
        id = ++next_id_;
        // Creates the empty slot before the request is sent, so that even an immediate answer
        // finds it in deliver().
        calls_[id];
    }
    send("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":" + tw::json_string(method.c_str()) +
         ",\"params\":" + params_json + "}");
    std::unique_lock<std::mutex> lock(calls_mu_);
    // The condition is tested before sleeping, so an answer that came between the send and this
    // lock is not missed.
    answered_.wait(lock, [&] { return calls_[id].has_value() || closed_ || (abandon && *abandon); });
    std::optional<tw::JsonTree> message = std::move(calls_[id]);
    // With the slot gone, a late answer makes deliver() return false.
    calls_.erase(id);
    if (!message || !*message) return std::nullopt;
    Answer answer{std::move(*message)};
    answer.result = mcp_arg(answer.message.get(), "result");
    return answer;
}

bool Channel::deliver(tw::JsonTree message) {
    const mcp_json *id = mcp_arg(message.get(), "id");
    if (!id || id->kind != MCP_NUMBER) return false;
    std::lock_guard<std::mutex> lock(calls_mu_);
    auto waiting = calls_.find(static_cast<long>(id->number));
    // A filled slot keeps its first answer; a duplicate is refused.
    if (waiting == calls_.end() || waiting->second) return false;
    waiting->second = std::move(message);
    answered_.notify_all();
    return true;
}

void Channel::wake() {
    // Taking the lock keeps the notification from falling between a waiter's check and its sleep.
    // The abandon flag must be set before this call.
    std::lock_guard<std::mutex> lock(calls_mu_);
    answered_.notify_all();
}

void Channel::close() {
    std::lock_guard<std::mutex> lock(calls_mu_);
    closed_ = true;
    answered_.notify_all();
}

} // namespace front::acp
