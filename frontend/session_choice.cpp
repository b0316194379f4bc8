// Session ids, and the earlier session a run continues.
#include "session_choice.hpp"

#include <cctype>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "translate.hpp"

namespace front {

// Settles which transcript a run writes to, where an id stands for the file ID.jsonl in the
// sessions directory. Start-up makes a fresh id first and then lets session_to_continue replace it
// with an earlier one. Only when that reports resumed, and the session has been opened, does
// restore_conversation load the old messages. Ids from outside pass the character check before
// use, since they become part of a path.
bool valid_session_id(const std::string &id) {
    if (id.empty() || id.size() > 63 || id.find("..") != std::string::npos) return false;
    for (char c : id)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
    return true;
}

bool session_exists(const std::string &session_dir, const std::string &id) {
    struct stat st;
    return ::stat((session_dir + "/" + id + ".jsonl").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string new_session_id(const std::string &session_dir) {
    char stamp[32] = "";
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    std::string base = "sess-" + std::string(stamp) + "-" + std::to_string(static_cast<long>(::getpid()));
    // Two sessions started within one second get a counter.
    std::string id = base;
    // With base and base-2 both taken, n reaches 3 and base-3 is returned.
    for (int n = 2; session_exists(session_dir, id); ++n) id = base + "-" + std::to_string(n);
    return id;
}

bool session_to_continue(const std::string &session_dir, const Options &options, std::string &id, bool &resumed) {
    resumed = false;
    if (options.resume) {
        // The order matters: an id with a slash in it fails the first test and never reaches stat.
        if (!valid_session_id(*options.resume) || !session_exists(session_dir, *options.resume)) {
            status(trf("status.no_such_session", "no session '%s'", options.resume->c_str()));
            return false;
        }
        id = *options.resume;
        resumed = true;
        return true;
    }
    if (!options.continue_last) return true;
    char cwd[512];
    char last[128] = "";
    // A working directory whose path does not fit in cwd ends in the else branch as well, like a
    // directory without a session.
    if (::getcwd(cwd, sizeof cwd) && tw_session_last_for(session_dir.c_str(), cwd, last, sizeof last) == 0 &&
        valid_session_id(last)) {
        id = last;
        resumed = true;
    } else {
        status(tr("status.no_session", "no earlier session to continue in this directory"));
    }
    // True even when nothing was found: id still holds the caller's fresh one, so the run goes on
    // with a new session, whereas a bad --resume stops it.
    return true;
}

void restore_conversation(App &app) {
    std::size_t loaded = 0;
    tw_session_resume(&app.session, &app.conv, &loaded);
    status(continuing_text(app.session.id, loaded));
}

std::string continuing_text(const std::string &id, std::size_t messages) {
    if (messages == 1) return trf("status.continued_one", "continuing session %s (1 message)", id.c_str());
    return trf("status.continued", "continuing session %s (%zu messages)", id.c_str(), messages);
}

} // namespace front
