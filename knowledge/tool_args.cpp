// The argument readers of the skill and memory tools, over libmcp's reader.
#include "knowledge/tool_args.hpp"

#include <memory>

#include "libmcp.h"
#include "platform/json.hpp"

namespace tw {

std::string json_string_arg(const char *arguments, const char *member) {
    if (!arguments || arguments[0] != '{') return {};
    tw::JsonTree root(mcp_parse(arguments));
    const char *value = mcp_arg_string(root.get(), member);
    return value ? value : "";
}

std::string tool_string_arg(const char *arguments, const char *member) {
    if (!arguments) return {};
    if (arguments[0] != '{') return arguments;
    return json_string_arg(arguments, member);
}

} // namespace tw
