// The texts a person sees, in the active language. A catalogue can come from
// share/locale under the working directory, so its texts are untrusted: one
// is used as a printf format only when it asks for exactly the arguments the
// program's own English text does.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace front {

// The catalogue text for key, or english when no catalogue has the key.
const char *tr(const char *key, const char *english);

// The format to fill for key: the catalogue text when its conversions are
// those of english (the same ones, in the same order, written the same way),
// else english itself.
const char *tr_format(const char *key, const char *english) __attribute__((format_arg(2)));

// tr_format(key, english) filled with the arguments, which the compiler
// checks against english.
std::string trf(const char *key, const char *english, ...) __attribute__((format(printf, 2, 3)));

// The conversions of a printf format in order ("%%" is none), each as
// written ("%s", "%-8zu"); nullopt when one is incomplete or unknown, such
// as a lone "%" at the end or a numbered "%1$s".
std::optional<std::vector<std::string_view>> conversions(std::string_view format);

} // namespace front
