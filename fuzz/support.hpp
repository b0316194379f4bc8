// What the fuzz targets share: the input as a text, checks that end the run
// the way a sanitizer does, and one scratch directory per process for the
// readers that take a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace twfuzz {

// The input as a zero-terminated text (readers of texts stop at a zero byte).
inline std::string text_of(const uint8_t *data, size_t size) {
    return std::string(reinterpret_cast<const char *>(data), size);
}

// A broken invariant is a crash like any other the fuzzer finds.
void require(bool ok, const char *what);

// Whether text is well-formed UTF-8, decided by decoding each character
// and checking its value (no overlong form, no surrogate, nothing past
// U+10FFFF): a second reading, independent of the library's own check.
bool valid_utf8(std::string_view text);

// A directory made once per process and removed at its exit: runs rewrite
// the same few files instead of making fresh ones.
const std::string &scratch_dir();
// Writes the input to scratch_dir()/relative (missing parent directories
// made), replacing what a previous run left there; returns the path.
std::string scratch_file(std::string_view relative, const uint8_t *data, size_t size);

} // namespace twfuzz
