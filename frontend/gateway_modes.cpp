// Chooses among the gateway modes of the executable: at most one of them,
// and not together with a one-shot task.
#include "gateway_modes.hpp"

#include "startup.hpp"
#include "translate.hpp"

namespace front {

std::optional<int> run_gateway(const Options &options) {
    int asked = options.prompt.has_value() + options.mcp_listen.has_value() + options.mcp_stdio + options.telegram +
                options.acp;
    if (asked > 1) {
        status(tr("status.one_mode", "choose one of -p, --mcp, --mcp-stdio, --telegram and --acp"));
        return 2;
    }
    if (options.mcp_listen) return run_mcp_tcp(options, *options.mcp_listen);
    if (options.mcp_stdio) return run_mcp_stdio(options);
    if (options.telegram) return run_telegram(options);
    if (options.acp) return run_acp(options);
    return std::nullopt;
}

} // namespace front
