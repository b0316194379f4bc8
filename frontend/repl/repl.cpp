// The interactive loop: read an input, run it as a slash command or as one
// agent turn, show the outcome and the status line, and prompt again.
#include "repl/repl.hpp"

#include <cstdio>

#include "interrupts.hpp"
#include "repl/commands.hpp"
#include "repl/confirm.hpp"
#include "repl/editor.hpp"
#include "repl/recap.hpp"
#include "repl/screen.hpp"
#include "repl/style.hpp"
#include "repl/typeahead.hpp"
#include "translate.hpp"

namespace repl {
namespace {

void turn(front::App &app, Screen &screen, TypeAhead &typed, const Style &style, const std::string &input) {
    front::clear_cancel();
    screen.begin_turn();
    typed.begin_turn();
    front::Buf answer, err;
    // MCP servers that became ready since the last turn bring their tools.
    if (app.mcpc && tw_mcpc_register(app.mcpc, &app.registry) > 0) app.approval.cover(app.registry);
    tw_undo_turn(app.undo); // /undo takes back one input's changes at a time
    // The model would otherwise build on changes that are no longer there.
    std::string told = app.undone.empty() ? input : "(" + app.undone + ")\n\n" + input;
    app.undone.clear();
    int rc = tw_agent_run(&app.agent, told.c_str(), answer.get(), err.get());
    typed.end_turn();
    screen.end_turn();
    if (rc != 0) {
        // A cancelled request may also end as a failed transfer (curl gets
        // the terminal's SIGINT too): the operator's Ctrl-C is what counts.
        if (front::cancelled()) screen.line(front::tr("repl.cancelled", "cancelled"), style.error);
        else if (err->len) screen.line(std::string(err.view()), style.error);
        else screen.line(front::tr("status.task_failed", "the task failed"), style.error);
        return;
    }
    if (!screen.streamed_answer()) screen.line(std::string(answer.view()));
}

} // namespace

int run(front::App &app) {
    // The configuration's language (--locale, when given, is in it too).
    if (app.cfg.locale[0]) tw_i18n_load(nullptr, app.cfg.locale);
    Style style;
    std::string error;
    if (!make_style(app.cfg.theme, style, error)) front::status(error);
    Screen screen(style);
    TypeAhead typed(screen, style);
    Confirm confirm(screen, style, typed);
    Commands commands(app, screen, style, confirm);

    front::arm_interrupts();
    app.opts.confirm = &Confirm::ask;
    app.opts.confirm_ctx = &confirm;
    app.opts.confirm_in = nullptr;
    app.opts.confirm_out = nullptr;
    app.opts.on_delta = &Screen::on_delta;
    app.opts.on_delta_ctx = &screen;
    app.opts.on_tool = &Screen::on_tool;
    app.opts.on_tool_ctx = &screen;
    app.opts.on_observation = &Screen::on_observation;
    app.opts.on_observation_ctx = &screen;
    app.opts.inject = TypeAhead::available() ? &TypeAhead::inject : nullptr;
    app.opts.inject_ctx = &typed;

    Editor editor(app.session_dir.empty() ? "" : app.session_dir + "/history");
    screen.wrapped(front::tr("repl.hint", "Type a task and press Enter; a line ending in \\ goes on. "
                                          "/help lists the commands, /quit leaves."),
                   style.dim);
    if (app.agent.session) screen.line(front::trf("status.session", "session %s", app.session.id), style.dim);
    show_recent(screen, style, app.conv); // the conversation --continue or --resume brought back
    for (;;) {
        // Built anew each time: /theme may have changed the colours.
        // The approval mode leads the prompt: what the next turn may do unasked.
        auto input = editor.read(style.paint(style.accent, front::approval_name(app.approval.mode()) +
                                                               std::string(" ") + front::tr("prompt.input", ">")) +
                                     " ",
                                 style.paint(style.soft, front::tr("prompt.more", "...")) + " ");
        if (!input) {
            std::fputc('\n', stdout);
            // Ctrl-C twice in a row: the status of a program ended by SIGINT.
            return editor.left() ? 130 : 0;
        }
        if (input->find_first_not_of(" \t\n") == std::string::npos) continue;
        if (Commands::is_command(*input)) {
            if (commands.run(*input) == After::Quit) break;
            continue;
        }
        turn(app, screen, typed, style, *input);
        screen.line(commands.status_line(), style.dim);
    }
    return 0;
}

} // namespace repl
