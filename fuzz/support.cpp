// The shared pieces of the fuzz targets: invariant checks and the scratch
// directory, built on the test suite's temporary directory helper.
#include "fuzz/support.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "fixtures/testenv.hpp"

namespace twfuzz {

// Ends the process with a message when a check fails, decodes UTF-8 by hand, and writes inputs as
// files under one temporary directory, which the first call of scratch_dir makes and scratch_file
// builds its paths on.
void require(bool ok, const char *what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz: broken invariant: %s\n", what);
    std::abort();
}

bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
        unsigned lead = byte(i);
        // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray
        // continuation byte such as 0x80 matches no pattern and gets 0.
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        // Drops the length bits: for 0xC3 the mask is 0x1F, leaving 3, and a following 0xA9 makes
        // (3 << 6) | 0x29 = 0xE9.
        unsigned long value = length == 1 ? lead : lead & (0x7Fu >> length);
        for (std::size_t k = 1; k < length; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) return false;
            value = (value << 6) | (byte(i + k) & 0x3F);
        }
        static const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < least[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

const std::string &scratch_dir() {
    static const twtest::TempDir dir; // removed with its contents at exit
    return dir.path();
}

std::string scratch_file(std::string_view relative, const uint8_t *data, size_t size) {
    std::string path = scratch_dir() + "/" + std::string(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    twtest::write_file(path, std::string_view(reinterpret_cast<const char *>(data), size), 0600);
    return path;
}

} // namespace twfuzz
