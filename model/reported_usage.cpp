// Cached and reasoning tokens that transports provided by plugins report,
// kept by transport context, so that tw_openai_usage_details reads theirs as
// it reads the curl transport's own and /status and the json outputs show
// them whatever transport is in use.
#include "model/reported_usage.hpp"

#include <mutex>
#include <vector>

#include "platform/boundary.hpp"

namespace tw::model {
namespace {

struct Totals {
    const void *ctx;
    long cached;
    long reasoning;
};

std::mutex totals_mutex;
std::vector<Totals> totals; // a handful at most: one for each plugin transport in use

} // namespace

bool reported_usage_details(const void *ctx, long *cached, long *reasoning) {
    std::lock_guard lock(totals_mutex);
    for (const Totals &t : totals) {
        if (t.ctx != ctx) continue;
        if (cached) *cached = t.cached;
        if (reasoning) *reasoning = t.reasoning;
        return true;
    }
    return false;
}

} // namespace tw::model

extern "C" TW_API int tw_usage_details_add(const void *transport_ctx, long cached, long reasoning) noexcept {
    using namespace tw::model;
    if (!transport_ctx || cached < 0 || reasoning < 0) return -1;
    return tw::guarded(-1, [&] {
        std::lock_guard lock(totals_mutex);
        for (Totals &t : totals) {
            if (t.ctx != transport_ctx) continue;
            t.cached += cached;
            t.reasoning += reasoning;
            return 0;
        }
        totals.push_back({transport_ctx, cached, reasoning});
        return 0;
    });
}
