// Interactive mode at a terminal: one task per line, answers streamed as
// they arrive, confirmation questions asked on the terminal.
#include <cstdio>
#include <iostream>
#include <string>

#include "modes.hpp"

namespace front {
namespace {

struct Streamed {
    bool any = false;
};

void show_delta(void *ctx, int kind, const char *text) {
    if (kind != 1) return;
    static_cast<Streamed *>(ctx)->any = true;
    std::fputs(text, stdout);
    std::fflush(stdout);
}

} // namespace

int run_interactive(App &app) {
    app.opts.confirm_in = stdin;
    app.opts.confirm_out = stderr;
    Streamed streamed;
    app.opts.on_delta = show_delta;
    app.opts.on_delta_ctx = &streamed;
    std::string line;
    for (;;) {
        std::fputs("> ", stdout);
        std::fflush(stdout);
        if (!std::getline(std::cin, line)) break;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        if (line == "/exit" || line == "/quit") break;
        watch_interrupts();
        streamed.any = false;
        Buf answer, err;
        if (tw_agent_run(&app.agent, line.c_str(), &answer.b, &err.b) != 0) {
            if (streamed.any) std::fputc('\n', stdout);
            status(err.b.len ? err.text() : "the task failed");
            continue;
        }
        std::string text = streamed.any ? std::string() : answer.text();
        if (text.empty() || text.back() != '\n') text += '\n';
        std::fputs(text.c_str(), stdout);
    }
    std::fputc('\n', stdout);
    return 0;
}

} // namespace front
