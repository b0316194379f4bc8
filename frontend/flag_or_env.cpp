// A setting from its flag, else from its environment variable.
#include "flag_or_env.hpp"

#include <cstdlib>

namespace front {

std::optional<std::string> flag_or_env(const std::optional<std::string> &flag, const char *flag_name,
                                       const char *variable, std::string &where) {
    if (flag) {
        where = flag_name;
        return flag;
    }
    const char *value = std::getenv(variable);
    if (!value || !*value) return std::nullopt;
    where = variable;
    return std::string(value);
}

} // namespace front
