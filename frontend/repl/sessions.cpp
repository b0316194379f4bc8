// Session switching over the session store: ids, re-opening, restoring the
// conversation, and keeping the run log and the agent on the current one.
#include "repl/sessions.hpp"

#include <cctype>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "translate.hpp"

namespace repl {
namespace {

bool transcript_exists(const std::string &dir, const std::string &id) {
    struct stat st;
    return ::stat((dir + "/" + id + ".jsonl").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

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
    keep_system_message(app.conv);
    return true;
}

} // namespace

bool valid_session_id(const std::string &id) {
    if (id.empty() || id.size() > 63 || id.find("..") != std::string::npos) return false;
    for (char c : id)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
    return true;
}

std::string new_session_id(const std::string &session_dir) {
    char stamp[32] = "";
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    std::string base = "sess-" + std::string(stamp) + "-" + std::to_string(static_cast<long>(::getpid()));
    // Two sessions started within one second get a counter.
    std::string id = base;
    for (int n = 2; transcript_exists(session_dir, id); ++n) id = base + "-" + std::to_string(n);
    return id;
}

bool start_new_session(front::App &app, std::string &error) {
    if (app.session_dir.empty()) {
        error = front::tr("repl.no_session_dir", "no sessions directory: set HOME or session_dir");
        return false;
    }
    return open_id(app, new_session_id(app.session_dir), error);
}

bool resume_session(front::App &app, const std::string &id, std::size_t &loaded, std::string &error) {
    loaded = 0;
    if (app.session_dir.empty()) {
        error = front::tr("repl.no_session_dir", "no sessions directory: set HOME or session_dir");
        return false;
    }
    if (!valid_session_id(id) || !transcript_exists(app.session_dir, id)) {
        error = front::trf("status.no_such_session", "no session '%s'", id.c_str());
        return false;
    }
    if (!open_id(app, id, error)) return false;
    tw_session_load(&app.session, &app.conv, &loaded);
    return true;
}

bool session_to_continue(const std::string &session_dir, const front::Options &options, std::string &id,
                         bool &resumed) {
    resumed = false;
    if (options.resume) {
        if (!valid_session_id(*options.resume) || !transcript_exists(session_dir, *options.resume)) {
            front::status(front::trf("status.no_such_session", "no session '%s'", options.resume->c_str()));
            return false;
        }
        id = *options.resume;
        resumed = true;
        return true;
    }
    if (!options.continue_last) return true;
    char cwd[512];
    char last[128] = "";
    if (::getcwd(cwd, sizeof cwd) && tw_session_last_for(session_dir.c_str(), cwd, last, sizeof last) == 0 &&
        valid_session_id(last)) {
        id = last;
        resumed = true;
    } else {
        front::status(front::tr("status.no_session", "no earlier session to continue in this directory"));
    }
    return true;
}

void restore_conversation(front::App &app) {
    std::size_t loaded = 0;
    tw_session_load(&app.session, &app.conv, &loaded);
    front::status(front::trf("status.continued", "continuing session %s (%zu messages)", app.session.id, loaded));
}

} // namespace repl
