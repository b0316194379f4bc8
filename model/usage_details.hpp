// The parts of a reply's token counts that providers report beside the
// totals: how much of the prompt came from their cache and how much of the
// completion went to reasoning. The reply record has no room for them, so
// the transport reads them from the body or the stream's usage chunk itself
// and adds them up per transport.
#pragma once

#include <string_view>

#include "libmcp.h"

namespace tw::model {

struct UsageDetails {
    long cached = 0;    // prompt_tokens_details.cached_tokens
    long reasoning = 0; // completion_tokens_details.reasoning_tokens
};

// Whether text may hold such details: most replies do not, and they are not
// parsed a second time.
bool mentions_usage_details(std::string_view text) noexcept;

// The details of the top-level usage object of a reply or chunk (also in
// the input_tokens_details and output_tokens_details spelling); 0 where
// absent or not a count of 0 or more.
UsageDetails usage_details(const mcp_json *reply) noexcept;

} // namespace tw::model
