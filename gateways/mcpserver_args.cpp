// Cutting a tools/call request's arguments out of the raw request line, so a
// tool receives the client's JSON text byte for byte rather than a rebuilt one.
#include "gateways/mcpserver.hpp"

namespace tw::mcpserver {

std::string_view cut_arguments(std::string_view line) {
    constexpr std::string_view none = "{}";
    std::size_t key = line.find("\"arguments\"");
    if (key == std::string_view::npos) return none;
    std::size_t open = line.find('{', key);
    if (open == std::string_view::npos) return none;
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = open; i < line.size(); ++i) {
        char c = line[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            return line.substr(open, i - open + 1);
        }
    }
    return none;
}

} // namespace tw::mcpserver
