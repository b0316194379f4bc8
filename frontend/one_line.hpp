// The shortening that keeps tool arguments and observations on one line of
// the terminal, in every mode.
#pragma once

#include <string>
#include <string_view>

namespace front {

// text on one line (line breaks and tabs become blanks, every other control
// byte is made visible), cut to at most max characters with "..." at the
// end. Never cuts inside a UTF-8 sequence.
std::string one_line(std::string_view text, std::size_t max);

} // namespace front
