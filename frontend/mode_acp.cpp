// The editor mode: tarnwick as an agent an editor starts as a child process
// and talks to with the Agent Client Protocol on standard input and output.
#include <csignal>
#include <memory>

#include "acp/server.hpp"
#include "exit_codes.hpp"
#include "gateway_modes.hpp"
#include "translate.hpp"

namespace front {

int run_acp(const Options &options) {
    std::unique_ptr<App> app = start_aside(options);
    if (!app) return kExitUsage;
    // An editor that quits mid-answer ends the stream; its end of input
    // follows and ends the server.
    std::signal(SIGPIPE, SIG_IGN);
    // Autonomy stays the process's; the other modes are each session's.
    const ApprovalMode mode = app->approval.mode();
    if (mode != ApprovalMode::Auto) app->approval.set(*app, ApprovalMode::Ask);
    status(tr("status.acp_ready", "agent for editors on standard input and output"));
    {
        acp::Server server(*app, mode, !options.no_project_instructions);
        server.run();
    }
    status(tr("status.acp_stopped", "the editor closed the connection"));
    return kExitAnswer;
}

} // namespace front
