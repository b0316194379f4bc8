// Widget slots of the host record, shared between the widget operations and
// the host's shutdown.
#pragma once

#include "tarnwick.h"

namespace tw {

// Ends every widget's refresh thread (waiting for its current refresh and
// pause), then releases the widgets' locks.
void stop_widgets(tw_host &host) noexcept;

} // namespace tw
