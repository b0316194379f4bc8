// The shared pieces of the fuzz targets: invariant checks and the scratch
// directory, built on the test suite's temporary directory helper.
#include "fuzz/support.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "fixtures/testenv.hpp"

namespace twfuzz {

void require(bool ok, const char *what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz: broken invariant: %s\n", what);
    std::abort();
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
