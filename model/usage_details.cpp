// Reading the cached and reasoning token counts of a reply.
#include "model/usage_details.hpp"

#include "model/model.hpp"

namespace tw::model {
namespace {

// The fallback object is consulted when the first one is absent, not when it lacks the count. Both
// spellings share the count's own name, so it is passed twice.
long detail(const mcp_json *usage, const char *object, const char *fallback_object, const char *count) noexcept {
    const mcp_json *details = mcp_arg(usage, object);
    if (!details) details = mcp_arg(usage, fallback_object);
    long n = usage_count(details, count, count);
    return n > 0 ? n : 0;
}

} // namespace

// Looks for the ending that all four object names share, so true is a hint: the same text inside a
// message matches too.
bool mentions_usage_details(std::string_view text) noexcept {
    return text.find("_tokens_details") != std::string_view::npos;
}

UsageDetails usage_details(const mcp_json *reply) noexcept {
    UsageDetails d;
    const mcp_json *usage = mcp_arg(reply, "usage");
    if (!usage || usage->kind != MCP_OBJECT) return d;
    d.cached = detail(usage, "prompt_tokens_details", "input_tokens_details", "cached_tokens");
    d.reasoning = detail(usage, "completion_tokens_details", "output_tokens_details", "reasoning_tokens");
    return d;
}

} // namespace tw::model
