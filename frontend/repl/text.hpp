// Texts a person sees: looked up by key in the message catalogues and filled
// in, plus the shortening that keeps tool arguments and observations on a line.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace repl {

// The catalogue text for key with its conversions (%s, %d, %u, %ld, %lu,
// %zu) replaced by args in order; "%%" is a percent sign. A catalogue is a
// file anyone may edit, so its text is never handed to printf: any other
// conversion stays as written and missing arguments become empty.
std::string say(const char *key, std::initializer_list<std::string_view> args = {});

// text on one line (line breaks and tabs become blanks), cut to at most max
// characters with "..." at the end. Never cuts inside a UTF-8 sequence.
std::string one_line(std::string_view text, std::size_t max);

} // namespace repl
