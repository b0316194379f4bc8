// The operator's cancel request: a flag the front-end owns and raises on
// Ctrl-C, watched by the long waits inside the library (a model request, a
// shell command) so that they end soon after it is raised.
#pragma once

namespace tw {

// Watches flag from now on (NULL: nothing cancels). The flag outlives the
// process's use of it; it is read, never written.
void set_cancel_flag(int *flag) noexcept;

// Whether the flag is set to a non-zero value.
bool cancel_requested() noexcept;

} // namespace tw
