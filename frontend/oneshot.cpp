// One-shot mode: a single task from -p or from standard input, its answer on
// standard output (as it arrives with --stream) and a summary status line on
// standard error. Flagged tools
// are asked about only when standard input is a terminal; otherwise a run
// that is not autonomous refuses them.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <unistd.h>

#include <optional>

#include "modes.hpp"
#include "oneshot_stream.hpp"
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

int run_task(App &app, const std::string &task, bool stream) {
    // Even an autonomous run asks at a terminal before a secret store is read.
    if (::isatty(STDIN_FILENO)) {
        app.opts.confirm_in = stdin;
        app.opts.confirm_out = stderr;
    } else if (!app.opts.autonomous) {
        app.opts.confirm = refuse_without_terminal;
    }
    std::optional<OneShotStream> streamed;
    if (stream) streamed.emplace(app.opts);
    Buf answer, err;
    int rc = tw_agent_run(&app.agent, task.c_str(), answer.get(), err.get());
    if (streamed) streamed->finish();
    const tw_agent &a = app.agent;
    status(trf("status.summary", "%zu request(s), %zu tool call(s), %zu token(s)", a.requests, a.tool_calls,
               a.prompt_tokens + a.completion_tokens));
    if (rc != 0) {
        status(err->len ? std::string(err.view()) : tr("status.task_failed", "the task failed"));
        return 1;
    }
    // A transport that cannot stream still gives its answer whole.
    if (streamed && streamed->wrote_answer()) return std::fflush(stdout) == 0 ? 0 : 1;
    // The answer is the program's result: a pipe or file gets it byte for
    // byte, only a terminal sees its control bytes made visible.
    std::string text = ::isatty(STDOUT_FILENO) ? tw::visible(answer.view(), tw::LineFeeds::Keep)
                                               : std::string(answer.view());
    if (text.empty() || text.back() != '\n') text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int run_stdin_task(App &app, bool stream) {
    std::string task((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (task.find_first_not_of(" \t\r\n") == std::string::npos) {
        status(tr("status.stdin_empty", "nothing to do: standard input is empty (pass -p TEXT)"));
        return 1;
    }
    return run_task(app, task, stream);
}

} // namespace front
