// Choosing the commands' sandbox and handing it to the library and to
// delegates.
#include "sandbox_mode.hpp"

#include <cstdlib>
#include <optional>

#include "flag_or_env.hpp"
#include "startup.hpp"
#include "translate.hpp"

namespace front {
namespace {

// Turns the command line or the environment into a sandbox mode and a network switch, then builds
// the commands' sandbox from them. At start-up choose_sandbox fills a SandboxChoice first;
// confine_commands uses it later, once the tools are registered and the run log is open. It
// exports the choice in the same two variables that choose_sandbox reads, which is how a delegate
// comes to the same answer. The one table of modes serves both directions, name to mode and mode
// to name.
constexpr const char *kModeVariable = "TARNWICK_SANDBOX";
constexpr const char *kNetworkVariable = "TARNWICK_SANDBOX_NETWORK";

// The status line for an unknown mode spells these names out again, so a new entry has to be added
// there too.
const struct {
    const char *name;
    int mode;
} kModes[] = {{"workspace", TW_SANDBOX_WORKSPACE}, {"read-only", TW_SANDBOX_READ_ONLY}, {"none", TW_SANDBOX_NONE}};


} // namespace

const char *sandbox_mode_name(int mode) {
    for (const auto &m : kModes)
        if (m.mode == mode) return m.name;
    return "none";
}

// A setting given nowhere leaves its field as the caller had it. The mode is stored before the
// network value is looked at, so a false return can leave choice half filled; start() gives up
// then.
bool choose_sandbox(const Options &o, SandboxChoice &choice) {
    std::string where;
    if (auto mode = flag_or_env(o.sandbox, "--sandbox", kModeVariable, where)) {
        bool known = false;
        for (const auto &m : kModes)
            if (*mode == m.name) {
                choice.mode = m.mode;
                known = true;
            }
        if (!known) {
            status(trf("status.sandbox_mode", "%s: no sandbox mode '%s' (workspace, read-only or none)", where.c_str(),
                       mode->c_str()));
            return false;
        }
    }
    if (auto network = flag_or_env(o.sandbox_network, "--sandbox-network", kNetworkVariable, where)) {
        if (*network != "on" && *network != "off") {
            status(trf("status.sandbox_network", "%s: '%s' is neither on nor off", where.c_str(), network->c_str()));
            return false;
        }
        choice.network = *network == "on";
    }
    return true;
}

tw_sandbox *confine_commands(const SandboxChoice &choice, tw_registry &registry, const std::string &session_folder,
                             bool autonomous) {
    tw_sandbox *sandbox = tw_sandbox_new(choice.mode, choice.network, session_folder.c_str());
    if (!sandbox) {
        status(tr("status.out_of_memory", "out of memory"));
        return nullptr;
    }
    tw_sandbox_attach(sandbox, &registry);
    // Start-up runs before any other thread, so the environment may change.
    ::setenv(kModeVariable, sandbox_mode_name(choice.mode), 1);
    ::setenv(kNetworkVariable, choice.network ? "on" : "off", 1);
    // Mode none asks for no confinement, so a missing Landlock (ABI 0) is worth a warning only for
    // the other modes.
    if (choice.mode != TW_SANDBOX_NONE && tw_sandbox_abi() == 0)
        status(autonomous ? tr("status.no_landlock_autonomous",
                               "this kernel has no Landlock, so commands cannot be confined: the run tool refuses "
                               "them until tarnwick runs with --sandbox none")
                          : tr("status.no_landlock", "this kernel has no Landlock, so the commands you allow run "
                                                     "unconfined"));
    return sandbox;
}

std::string sandbox_summary(const SandboxChoice &choice) {
    const char *mode = sandbox_mode_name(choice.mode);
    // Without a sandbox the network setting and the ABI say nothing about the commands, so the
    // bare name is the whole summary.
    if (choice.mode == TW_SANDBOX_NONE) return mode;
    int abi = tw_sandbox_abi();
    std::string network =
        choice.network ? tr("sandbox.network_on", "network on") : tr("sandbox.network_off", "no network");
    if (abi == 0)
        return trf("sandbox.summary_unconfined", "%s, %s (no Landlock in this kernel: not confined)", mode,
                   network.c_str());
    return trf("sandbox.summary", "%s, %s (Landlock ABI %d)", mode, network.c_str(), abi);
}

} // namespace front
