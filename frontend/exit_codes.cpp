// Which exit status a failed turn ends the program with.
#include "exit_codes.hpp"

namespace front {

int failed_turn_code(std::string_view error, long last_status, bool cancelled) {
    if (cancelled) return kExitInterrupted;
    if (last_status == 401 || last_status == 403) return kExitEndpoint;
    // The curl transport's words for a host it cannot resolve or connect to.
    if (error.find("the endpoint cannot be reached") != std::string_view::npos) return kExitEndpoint;
    return kExitTurnFailed;
}

} // namespace front
