// The cached and reasoning tokens transports provided by plugins reported
// through tw_usage_details_add.
#pragma once

namespace tw::model {

// The totals reported for the transport whose context is ctx; false (and
// nothing stored) when it reported none.
bool reported_usage_details(const void *ctx, long *cached, long *reasoning);

} // namespace tw::model
