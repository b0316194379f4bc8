// The JSON Lines and the result object of a one-shot run.
#include "json_report.hpp"

#include <cstdio>
#include <cstring>

#include "json_line.hpp"

namespace front {
namespace {

// Kinds of a streamed piece.
constexpr int kAnswer = 1;
constexpr int kReasoning = 3;

// The type goes in first, so it leads each line built on an event and a reader can tell the lines
// apart by it.
JsonLine event(const char *type) {
    JsonLine line;
    line.text("type", type);
    return line;
}

// The counts are appended to the caller's own line and the same line is returned, so the caller
// must keep it alive while chaining.
JsonLine &with_usage(JsonLine &line, const Usage &u) {
    return line.number("prompt_tokens", static_cast<long long>(u.prompt))
        .number("completion_tokens", static_cast<long long>(u.completion))
        .number("cached_tokens", static_cast<long long>(u.cached))
        .number("reasoning_tokens", static_cast<long long>(u.reasoning));
}

} // namespace

// earlier_ copies the agent options before a callback is replaced, so the handlers can pass calls
// on and the destructor can restore them. The options and the meter then hold a pointer to this
// object, which therefore has to stay in place for as long as they may call it.
JsonReport::JsonReport(App &app, RequestMeter &meter, bool events)
    : app_(app), meter_(meter), events_(events), earlier_(app.opts) {
    if (!events_) return;
    app_.opts.on_delta = on_delta;
    app_.opts.on_delta_ctx = this;
    app_.opts.on_tool = on_tool;
    app_.opts.on_tool_ctx = this;
    app_.opts.on_observation = on_observation;
    app_.opts.on_observation_ctx = this;
    meter_.on_usage = [this](const Usage &u) {
        JsonLine line = event("usage");
        write(with_usage(line, u).close());
    };
    // Written during construction, ahead of the events that the callbacks write once the run is
    // going.
    session_line();
}

// This runs in both modes; without events it puts back values that were not replaced. on_usage is
// emptied, because earlier_ holds agent options only.
JsonReport::~JsonReport() {
    app_.opts.on_delta = earlier_.on_delta;
    app_.opts.on_delta_ctx = earlier_.on_delta_ctx;
    app_.opts.on_tool = earlier_.on_tool;
    app_.opts.on_tool_ctx = earlier_.on_tool_ctx;
    app_.opts.on_observation = earlier_.on_observation;
    app_.opts.on_observation_ctx = earlier_.on_observation_ctx;
    meter_.on_usage = nullptr;
}

void JsonReport::session_line() {
    std::string tools = "[";
    // A comma goes before each name but the first, so tools a and b give ["a","b"], an empty
    // registry gives [] and a tool without a name is listed as "".
    for (std::size_t i = 0; i < app_.registry.count; ++i)
        tools += (i ? "," : "") + json_quoted(app_.registry.tools[i].name ? app_.registry.tools[i].name : "");
    tools += "]";
    JsonLine line = event("session");
    // The id is null when the agent keeps no session, and a configured transport is shown in place
    // of the endpoint.
    line.text_or_null("id", app_.agent.session ? std::optional<std::string>(app_.session.id) : std::nullopt)
        .text("model", app_.cfg.model)
        .text("endpoint", app_.cfg.transport[0] ? app_.cfg.transport : app_.cfg.endpoint)
        .raw("tools", tools);
    write(line.close());
}

// Unlike the tool and observation handlers, this one does not pass the piece on to the earlier
// callback, so streamed text comes out of here only as JSON. A null text becomes "".
void JsonReport::on_delta(void *ctx, int kind, const char *text) {
    auto *self = static_cast<JsonReport *>(ctx);
    // The name of a tool call the model started comes whole with its tool_call event.
    if (kind != kAnswer && kind != kReasoning) return;
    JsonLine line = event("delta");
    line.text("kind", kind == kAnswer ? "answer" : "reasoning").text("text", text ? text : "");
    self->write(line.close());
}

void JsonReport::on_tool(void *ctx, const char *tool, const char *arguments) {
    auto *self = static_cast<JsonReport *>(ctx);
    // The id is stored because on_observation is not handed one: the observation that follows a
    // call takes it from call_id_, and so the two lines can be matched.
    self->call_id_ = self->meter_.next_call_id();
    JsonLine line = event("tool_call");
    line.text("id", self->call_id_).text("name", tool ? tool : "").text("arguments", arguments ? arguments : "");
    self->write(line.close());
    // The event is written first, then the callback that was installed before gets the untouched
    // arguments.
    if (self->earlier_.on_tool) self->earlier_.on_tool(self->earlier_.on_tool_ctx, tool, arguments);
}

void JsonReport::on_observation(void *ctx, const char *tool, const char *observation) {
    auto *self = static_cast<JsonReport *>(ctx);
    const char *text = observation ? observation : "";
    JsonLine line = event("observation");
    // Tools report their failures as observations beginning with "error".
    line.text("id", self->call_id_)
        .text("name", tool ? tool : "")
        .text("text", text)
        .boolean("error", std::strncmp(text, "error", 5) == 0);
    self->write(line.close());
    if (self->earlier_.on_observation)
        self->earlier_.on_observation(self->earlier_.on_observation_ctx, tool, observation);
}

// With events, the answer or error line comes before the result; without them the result is the
// only line. The usage and sandbox objects are built apart and put in with raw(), as text() would
// quote them.
bool JsonReport::finish(const RunEnd &end) {
    if (events_ && end.answer) write(event("answer").text("text", *end.answer).close());
    if (events_ && end.error) write(event("error").text("message", *end.error).close());
    const tw_agent &a = app_.agent;
    // The steady clock keeps the duration right when the system time is changed during the run; it
    // counts from the construction of this object.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    JsonLine usage;
    JsonLine sandbox;
    // Without a sandbox nothing here limits the network, so network is true whatever the choice
    // says, and landlock_abi is 0.
    sandbox.text("mode", sandbox_mode_name(app_.sandbox_choice.mode))
        .boolean("network", app_.sandbox_choice.mode == TW_SANDBOX_NONE || app_.sandbox_choice.network)
        .number("landlock_abi", app_.sandbox_choice.mode == TW_SANDBOX_NONE ? 0 : tw_sandbox_abi());
    JsonLine result = event("result");
    result.text_or_null("answer", end.answer)
        .text_or_null("error", end.error)
        .text_or_null("session_id", a.session ? std::optional<std::string>(app_.session.id) : std::nullopt)
        .number("exit_code", end.exit_code)
        .number("requests", static_cast<long long>(meter_.requests()))
        .number("tool_calls", static_cast<long long>(a.tool_calls))
        .number("denials", static_cast<long long>(a.denials))
        .number("duration_ms", static_cast<long long>(ms.count()))
        .raw("usage", with_usage(usage, meter_.usage()).close())
        .raw("sandbox", sandbox.close())
        .text("approval", approval_name(app_.approval.mode()));
    // An unpriced model leaves the member out altogether, where a missing answer or error is
    // written as null.
    if (end.cost) result.real("cost", *end.cost);
    write(result.close());
    // The error mark of a stream stays set, so a line that failed earlier in the run also makes
    // this false, even if the last flush succeeds.
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

void JsonReport::write(const std::string &line) {
    // The flush after each line lets a reader at the other end of a pipe see an event when it
    // happens, not when the buffer fills.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace front
