// Session switching over the session store: re-opening, restoring the
// conversation, and keeping the run log and the agent on the current one.
#include "repl/sessions.hpp"

#include "session_choice.hpp"
#include "translate.hpp"

namespace repl {
namespace {

// The conversation back to its system message (the first one, when the
// front-end put one there).
void keep_system_message(tw_conv &conv) {
    std::string system;
    bool has_system = conv.count > 0 && std::string(conv.messages[0].role) == "system";
    if (has_system) system = conv.messages[0].content;
    tw_conv_free(&conv);
    if (has_system) tw_conv_push(&conv, "system", nullptr, system.c_str());
}

// Opens into a record of its own first: a failed open may leave a half-set
// record, and the agent must stay on the session it had.
bool open_id(front::App &app, const std::string &id, std::string &error) {
    tw_session opened{};
    front::Buf err;
    if (tw_session_open(&opened, app.session_dir.c_str(), id.c_str(), err.get()) != 0) {
        error = err.view();
        return false;
    }
    app.session = opened;
    tw_log_open(app.session_dir.c_str(), id.c_str());
    app.agent.session = &app.session;
    front::open_undo_journal(app);
    keep_system_message(app.conv);
    return true;
}

} // namespace

bool start_new_session(front::App &app, std::string &error) {
    if (app.session_dir.empty()) {
        error = front::tr("repl.no_session_dir", "no sessions directory: set HOME or session_dir");
        return false;
    }
    return open_id(app, front::new_session_id(app.session_dir), error);
}

bool resume_session(front::App &app, const std::string &id, std::size_t &loaded, std::string &error) {
    loaded = 0;
    if (app.session_dir.empty()) {
        error = front::tr("repl.no_session_dir", "no sessions directory: set HOME or session_dir");
        return false;
    }
    if (!front::valid_session_id(id) || !front::session_exists(app.session_dir, id)) {
        error = front::trf("status.no_such_session", "no session '%s'", id.c_str());
        return false;
    }
    if (!open_id(app, id, error)) return false;
    tw_session_load(&app.session, &app.conv, &loaded);
    return true;
}

} // namespace repl
