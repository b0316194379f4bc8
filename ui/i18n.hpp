// Internal access to the message catalogues' process-wide state.
#pragma once

namespace tw {

// Forgets every catalogue directory, both tables and the active language,
// as at process start (tests begin each case from here).
void i18n_reset() noexcept;

} // namespace tw
