// Texts in fixed-size record fields: cut at size minus one, always
// terminated. Every record field is filled through copy_field.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace tw {

inline void copy_field(char *dst, std::size_t size, std::string_view src) noexcept {
    if (size == 0) return;
    std::size_t n = src.size() < size - 1 ? src.size() : size - 1;
    if (n) std::memcpy(dst, src.data(), n); // an empty view may carry a null pointer
    dst[n] = '\0';
}

template <std::size_t N>
void copy_field(char (&dst)[N], std::string_view src) noexcept {
    copy_field(dst, N, src);
}

} // namespace tw
