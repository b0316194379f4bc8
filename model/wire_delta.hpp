// What of a request body goes to the wire log: the whole body the first
// time a conversation is sent, after that only the messages it gained.
#pragma once

#include <string_view>

#include "tarnwick.h"

namespace tw::model {

// Logs the request body built from conv (nothing when the run log is off).
void log_request(const tw_conv *conv, std::string_view body);

} // namespace tw::model
