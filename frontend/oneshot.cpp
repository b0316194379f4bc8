// One-shot mode: a single task from -p or from standard input, its answer on
// standard output (as it arrives with --stream, or as JSON with
// --output-format) and a summary status line on standard error. Flagged tools
// are asked about only when standard input is a terminal; otherwise a run
// that is not autonomous refuses them.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <unistd.h>

#include <optional>

#include "exit_codes.hpp"
#include "interrupts.hpp"
#include "json_report.hpp"
#include "modes.hpp"
#include "oneshot_stream.hpp"
#include "prices.hpp"
#include "request_meter.hpp"
#include "translate.hpp"

#include "platform/visible.hpp"

namespace front {
namespace {

// Without a terminal nobody can be asked: the refusal is said, so a refused
// tool does not look like one that ran.
int refuse_without_terminal(void *, const char *tool, int, const char *) {
    status(trf("status.refused_no_terminal", "tool %s refused (no terminal to ask; use --autonomous)", tool));
    return 0;
}

} // namespace

int run_task(App &app, const std::string &task, const Options &options) {
    // Even an autonomous run asks at a terminal before a secret store is read.
    if (::isatty(STDIN_FILENO)) {
        app.opts.confirm_in = stdin;
        app.opts.confirm_out = stderr;
    } else if (!app.opts.autonomous) {
        app.opts.confirm = refuse_without_terminal;
    }
    RequestMeter meter(app.agent.transport, {options.max_tokens, options.max_requests});
    std::optional<JsonReport> report;
    if (options.output_format != OutputFormat::Text)
        report.emplace(app, meter, options.output_format == OutputFormat::StreamJson);
    std::optional<OneShotStream> streamed;
    if (options.stream && !report) streamed.emplace(app.opts);
    Buf answer, err;
    int rc = tw_agent_run(&app.agent, task.c_str(), answer.get(), err.get());
    if (streamed) streamed->finish();
    const tw_agent &a = app.agent;
    const Usage &used = meter.usage();
    std::optional<Price> price = price_of(prices_path(app.session_dir), app.cfg.model);
    status(trf("status.summary", "%zu request(s), %zu tool call(s), %zu token(s)", meter.requests(), a.tool_calls,
               used.prompt + used.completion) +
           usage_note(used, price));
    RunEnd end;
    if (price) end.cost = cost_of(used, *price);
    if (rc != 0) {
        end.error = err->len ? std::string(err.view()) : tr("status.task_failed", "the task failed");
        end.exit_code = failed_turn_code(*end.error, meter.last_status(), cancelled());
        status(*end.error);
    } else {
        end.answer = std::string(answer.view());
    }
    if (report) return report->finish(end) ? end.exit_code : kExitTurnFailed;
    if (rc != 0) return end.exit_code;
    // A transport that cannot stream still gives its answer whole.
    if (streamed && streamed->wrote_answer()) return std::fflush(stdout) == 0 ? kExitAnswer : kExitTurnFailed;
    // The answer is the program's result: a pipe or file gets it byte for
    // byte, only a terminal sees its control bytes made visible.
    std::string text = ::isatty(STDOUT_FILENO) ? tw::visible(answer.view(), tw::LineFeeds::Keep)
                                               : std::string(answer.view());
    if (text.empty() || text.back() != '\n') text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? kExitAnswer : kExitTurnFailed;
}

int run_stdin_task(App &app, const Options &options) {
    std::string task((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (task.find_first_not_of(" \t\r\n") == std::string::npos) {
        status(tr("status.stdin_empty", "nothing to do: standard input is empty (pass -p TEXT)"));
        return kExitUsage;
    }
    return run_task(app, task, options);
}

} // namespace front
