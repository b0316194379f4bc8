// The argument readers of the skill and memory tools, over libmcp's reader.
#include "knowledge/tool_args.hpp"

#include <memory>

#include "libmcp.h"

namespace tw {

namespace {
struct JsonFree {
    void operator()(mcp_json *value) const noexcept { mcp_json_free(value); }
};
} // namespace

std::string json_string_arg(const char *arguments, const char *member) {
    if (!arguments || arguments[0] != '{') return {};
    std::unique_ptr<mcp_json, JsonFree> root(mcp_parse(arguments));
    const char *value = mcp_arg_string(root.get(), member);
    return value ? value : "";
}

std::string tool_string_arg(const char *arguments, const char *member) {
    if (!arguments) return {};
    if (arguments[0] != '{') return arguments;
    return json_string_arg(arguments, member);
}

} // namespace tw
