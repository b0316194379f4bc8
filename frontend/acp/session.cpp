// Setting up an editor session's records from the process's own.
#include "session.hpp"

#include "project_instructions.hpp"
#include "translate.hpp"

namespace front::acp {

Session::Session(App &app, Channel &channel, EditorFiles &files, std::string id, std::string cwd,
                 ApprovalMode mode, bool instructions)
    : id_(std::move(id)), cwd_(std::move(cwd)), updates_(channel, files, app.registry, id_),
      permissions_(channel, updates_, id_, mode) {
    opts_ = app.opts;
    opts_.on_tool = nullptr;
    updates_.attach(opts_);
    permissions_.attach(opts_);
    agent_.registry = &app.registry;
    agent_.host = app.host;
    agent_.transport = app.agent.transport;
    agent_.opts = &opts_;
    agent_.conv = &conv_;
    std::string system = system_prompt(app.cfg);
    if (instructions) system += instruction_sections(read_instructions());
    if (tw_conv_push(&conv_, "system", nullptr, system.c_str()) != 0) status(tr("status.out_of_memory", "out of memory"));
    if (!app.session_dir.empty()) {
        Buf err;
        if (tw_session_open(&session_, app.session_dir.c_str(), id_.c_str(), err.get()) == 0)
            agent_.session = &session_;
        else
            status(trf("status.no_transcript_because", "%s (no transcript kept)", err.c_str()));
    }
}

Session::~Session() { tw_conv_free(&conv_); }

} // namespace front::acp
