// The machine-readable output of a one-shot run (--output-format json or
// stream-json): standard output carries JSON only, one object a line, and
// status lines stay on standard error. stream-json writes each event as it
// happens and the result last; json writes the result alone. The members
// are described in docs/output-format.md.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "request_meter.hpp"
#include "startup.hpp"

namespace front {

// What a run ended with, for its result object.
struct RunEnd {
    int exit_code = 0;
    std::optional<std::string> answer;
    std::optional<std::string> error;
    std::optional<double> cost; // only when the user priced the model
};

class JsonReport {
  public:
    // With events, installs itself around the agent's delta, tool and
    // observation callbacks and the meter's usage one, and writes the
    // session line; the destructor puts the earlier callbacks back.
    JsonReport(App &app, RequestMeter &meter, bool events);
    ~JsonReport();
    JsonReport(const JsonReport &) = delete;
    JsonReport &operator=(const JsonReport &) = delete;

    // The answer or error event, then the result. False when standard
    // output could not take them.
    bool finish(const RunEnd &end);

  private:
    static void on_delta(void *ctx, int kind, const char *text);
    static void on_tool(void *ctx, const char *tool, const char *arguments);
    static void on_observation(void *ctx, const char *tool, const char *observation);
    void session_line();
    void write(const std::string &line);

    App &app_;
    RequestMeter &meter_;
    bool events_;
    tw_agent_opts earlier_;
    std::string call_id_; // of the tool call being handled
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

} // namespace front
