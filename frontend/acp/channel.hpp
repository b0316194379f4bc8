// The JSON-RPC stream to the editor: newline-delimited messages on what were
// standard input and output when the mode started. Standard input and output
// themselves are moved aside for good (to /dev/null and standard error), so
// no tool, plugin or child can read from the editor or write into the stream.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/fd.hpp"
#include "platform/json.hpp"

namespace front::acp {

// The answer to a request the agent sent: the whole message, with result
// pointing into it (NULL when the editor answered with an error).
struct Answer {
    tw::JsonTree message;
    const mcp_json *result = nullptr;
};

class Channel {
  public:
    Channel();
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;

    // The next message line, without its line feed; false at the end of
    // input. Only the reading thread calls it.
    bool read_line(std::string &line);

    // One message, from any thread; lines are never interleaved.
    void send(const std::string &json);
    void respond(const std::string &id, const std::string &result_json);
    void respond_error(const std::string &id, int code, const std::string &message);
    void notify(const std::string &method, const std::string &params_json);

    // Sends a request and waits for its answer. nullopt when the input ended
    // first, or when *abandon became non-zero (checked whenever wake() is
    // called), so a cancelled turn does not wait for an editor that forgot.
    std::optional<Answer> call(const std::string &method, const std::string &params_json,
                               const int *abandon = nullptr);

    // Hands the editor's answer to the call waiting for it; false when the
    // message answers nothing this side asked.
    bool deliver(tw::JsonTree message);

    // Makes every waiting call look at its abandon flag again.
    void wake();
    // The input ended: every call waiting and every later one gives up.
    void close();

  private:
    tw::Fd in_, out_;
    std::string pending_; // bytes read past the last line
    std::mutex write_mu_;

    std::mutex calls_mu_;
    std::condition_variable answered_;
    long next_id_ = 0;
    bool closed_ = false;
    std::map<long, std::optional<tw::JsonTree>> calls_; // by id, filled when answered
};

} // namespace front::acp
