// The sandbox handle of the run tool: built by the executable from its
// options, attached to the built-in run tool, entered by each command's
// child before the shell starts.
#include "tools/sandbox.hpp"

#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/boundary.hpp"
#include "platform/child.hpp"
#include "platform/fail.hpp"
#include "tools/builtin.hpp"

namespace tw {
namespace {

std::string working_dir() {
    std::unique_ptr<char, decltype(&std::free)> here(::realpath(".", nullptr), &std::free);
    return here ? here.get() : ".";
}

const char *mode_name(SandboxMode mode) {
    switch (mode) {
    case SandboxMode::Workspace: return "workspace";
    case SandboxMode::ReadOnly: return "read-only";
    case SandboxMode::None: break;
    }
    return "none";
}

// What the model reads about its commands' limits, after the tool's own
// text: the mode and where they may write, so that it puts its files there.
std::string describe(const tw_sandbox &s) {
    if (s.policy.mode == SandboxMode::None) return " Commands run without a sandbox.";
    if (s.abi == 0) return " This kernel has no Landlock, so commands cannot be confined.";
    std::string text = std::string(" Commands run in a sandbox (") + mode_name(s.policy.mode) +
                       "): they read everywhere but write only beneath ";
    for (std::size_t i = 0; i < s.policy.writable.size(); ++i)
        text += (i == 0 ? "" : i + 1 == s.policy.writable.size() ? " and " : ", ") + s.policy.writable[i];
    return text + (s.policy.network ? ". The network is open." : ". There is no network.");
}

// Whether text reads like a refusal of the sandbox's. The kernel answers
// EACCES (or EPERM); tools that hide the errno behind their own words are
// taken at those words when the network is closed. A guess, which the note
// says.
bool refusal_in(std::string_view text, bool network) {
    for (std::string_view words : {"Permission denied", "Operation not permitted"})
        if (text.find(words) != std::string_view::npos) return true;
    if (network) return false;
    for (std::string_view words :
         {"Couldn't connect to server", "Could not resolve host", "Temporary failure in name resolution"})
        if (text.find(words) != std::string_view::npos) return true;
    return false;
}

} // namespace

bool confine(const tw_sandbox *sandbox, SpawnOptions &options, SandboxRules &rules, tw_buf *out) {
    if (!sandbox || sandbox->policy.mode == SandboxMode::None) return true;
    if (sandbox->abi == 0) {
        if (!sandbox->strict) return true;
        append(out, "error: refused: this kernel has no Landlock, so the command cannot run in the sandbox; "
                    "the user can allow unconfined commands by starting tarnwick with --sandbox none");
        return false;
    }
    std::string error;
    if (!rules.prepare(sandbox->policy, error)) {
        appendf(out, "error: sandbox: %s", error.c_str());
        return false;
    }
    options.before_exec = SandboxRules::enter;
    options.before_exec_context = &rules;
    return true;
}

void note_refusal(const tw_sandbox *sandbox, int exit_code, tw_buf *out, std::size_t from) {
    if (!sandbox || sandbox->policy.mode == SandboxMode::None || sandbox->abi == 0 || exit_code == 0) return;
    if (!out->data || !refusal_in(std::string_view(out->data + from, out->len - from), sandbox->policy.network)) return;
    appendf(out,
            "\n[the sandbox (%s) may have refused this; the user can allow it by starting tarnwick with "
            "--sandbox none%s]",
            mode_name(sandbox->policy.mode),
            sandbox->policy.network ? "" : ", or --sandbox-network on for the network");
}

} // namespace tw

extern "C" TW_API int tw_sandbox_abi(void) noexcept { return tw::landlock_abi(); }

extern "C" TW_API tw_sandbox *tw_sandbox_new(int mode, int network, const char *session_dir) noexcept {
    return tw::guarded(static_cast<tw_sandbox *>(nullptr), [&]() -> tw_sandbox * {
        if (mode != TW_SANDBOX_NONE && mode != TW_SANDBOX_WORKSPACE && mode != TW_SANDBOX_READ_ONLY) return nullptr;
        auto s = std::make_unique<tw_sandbox>();
        s->abi = tw::landlock_abi();
        s->policy.network = network != 0;
        if (mode == TW_SANDBOX_WORKSPACE) {
            s->policy.mode = tw::SandboxMode::Workspace;
            s->policy.writable.push_back(tw::working_dir());
            if (session_dir && *session_dir) s->policy.writable.emplace_back(session_dir);
        }
        s->policy.writable.insert(s->policy.writable.end(), {tw::temporary_dir(), "/dev/shm"});
        if (mode != TW_SANDBOX_WORKSPACE) {
            s->policy.mode = mode == TW_SANDBOX_READ_ONLY ? tw::SandboxMode::ReadOnly : tw::SandboxMode::None;
        }
        s->description = std::string(tw::run_description) + tw::describe(*s);
        return s.release();
    });
}

extern "C" TW_API void tw_sandbox_set_strict(tw_sandbox *sandbox, int strict) noexcept {
    if (sandbox) sandbox->strict = strict != 0;
}

extern "C" TW_API int tw_sandbox_attach(tw_sandbox *sandbox, tw_registry *registry) noexcept {
    tw_tool *run = registry ? tw_registry_find(registry, "run") : nullptr;
    if (!sandbox || !run || run->handler != tw::tool_run) return -1;
    run->user_data = sandbox;
    run->description = sandbox->description.c_str();
    return 0;
}

extern "C" TW_API void tw_sandbox_free(tw_sandbox *sandbox) noexcept { delete sandbox; }
