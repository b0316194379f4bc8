// Naming a server's tools for the model; cut names stay apart by suffix.
#include "mcpclient/tool_name.hpp"

namespace tw::mcpc {

std::string tool_name(std::string_view server, std::string_view tool,
                      const std::function<bool(const std::string &)> &taken) {
    std::string base;
    for (char c : std::string(server) + "__" + std::string(tool)) {
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        base += allowed ? c : '_';
    }
    if (base.size() > kMostNameBytes) base.resize(kMostNameBytes);
    std::string name = base;
    for (int n = 2; taken(name); ++n) {
        std::string suffix = "_" + std::to_string(n);
        name = base.substr(0, kMostNameBytes - suffix.size()) + suffix;
    }
    return name;
}

} // namespace tw::mcpc
