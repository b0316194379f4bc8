// Session switching over the session store: re-opening, restoring the
// conversation, forking it, and keeping the run log and the agent on the
// current one.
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
// record, and the agent must stay on the session it had. A fork writes the
// conversation it takes along there before the agent moves over.
bool open_id(front::App &app, const std::string &id, bool take_conversation, std::string &error) {
    tw_session opened{};
    front::Buf err;
    if (tw_session_open(&opened, app.session_dir.c_str(), id.c_str(), err.get()) != 0 ||
        (take_conversation && tw_session_save_conversation(&opened, &app.conv, err.get()) != 0)) {
        error = err.view();
        return false;
    }
    app.session = opened;
    tw_log_open(app.session_dir.c_str(), id.c_str());
    app.agent.session = &app.session;
    front::open_undo_journal(app);
    if (!take_conversation) keep_system_message(app.conv);
    return true;
}

bool have_session_dir(const front::App &app, std::string &error) {
    if (!app.session_dir.empty()) return true;
    error = front::tr("repl.no_session_dir", "no sessions directory: set HOME or session_dir");
    return false;
}

} // namespace

bool start_new_session(front::App &app, std::string &error) {
    return have_session_dir(app, error) && open_id(app, front::new_session_id(app.session_dir), false, error);
}

bool fork_session(front::App &app, std::string &error) {
    return have_session_dir(app, error) && open_id(app, front::new_session_id(app.session_dir), true, error);
}

bool resume_session(front::App &app, const std::string &id, std::size_t &loaded, std::string &error) {
    loaded = 0;
    if (!have_session_dir(app, error)) return false;
    if (!front::valid_session_id(id) || !front::session_exists(app.session_dir, id)) {
        error = front::trf("status.no_such_session", "no session '%s'", id.c_str());
        return false;
    }
    if (!open_id(app, id, false, error)) return false;
    tw_session_resume(&app.session, &app.conv, &loaded);
    return true;
}

} // namespace repl
