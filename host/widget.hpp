// Widget slots of the host record, shared between the widget operations and
// the host's shutdown.
#pragma once

#include "tarnwick.h"

namespace tw {

// Ends a slot's refresh thread (waiting for its current refresh and pause)
// and releases the slot's lock.
void stop_widget(tw_widget_slot &slot) noexcept;

} // namespace tw
