// Replays every fuzz target's seed corpus and every reproducer of a fault the
// fuzzers found through the target's own function, so each of them runs in
// every build of the suite (the sanitizer build included), not only when
// somebody fuzzes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures/testenv.hpp"
#include "fuzz/targets.hpp"

namespace {

namespace fs = std::filesystem;

struct Target {
    const char *name;
    int (*run)(const uint8_t *, size_t);
};

#define TW_FUZZ_ROW(name) Target{#name, fuzz_##name},
const Target targets[] = {TW_FUZZ_TARGETS(TW_FUZZ_ROW)};
#undef TW_FUZZ_ROW

void PrintTo(const Target &target, std::ostream *os) { *os << target.name; }

const fs::path fuzz_dir = fs::path(TW_TEST_SOURCE_DIR).parent_path() / "fuzz";

// The files of dir in name order; none when it does not exist.
std::vector<fs::path> inputs(const fs::path &dir) {
    std::vector<fs::path> files;
    if (fs::is_directory(dir))
        for (const auto &entry : fs::directory_iterator(dir))
            if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

class FuzzReplay : public testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, RunsEverySeedAndReproducer) {
    const Target &target = GetParam();
    const auto seeds = inputs(fuzz_dir / "corpus" / target.name);
    EXPECT_FALSE(seeds.empty()) << "no seed corpus for " << target.name;
    auto all = seeds;
    for (const auto &file : inputs(fuzz_dir / "regressions" / target.name)) all.push_back(file);
    for (const auto &file : all) {
        SCOPED_TRACE(file.string());
        const std::string bytes = twtest::read_file(file.string());
        EXPECT_EQ(target.run(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, testing::ValuesIn(targets),
                         [](const testing::TestParamInfo<Target> &info) { return std::string(info.param.name); });

// A corpus or reproducer folder with no target behind it would never run.
TEST(FuzzReplayFolders, EachBelongsToATarget) {
    for (const char *kind : {"corpus", "regressions"}) {
        if (!fs::is_directory(fuzz_dir / kind)) continue;
        for (const auto &entry : fs::directory_iterator(fuzz_dir / kind)) {
            if (!entry.is_directory()) continue;
            const std::string name = entry.path().filename().string();
            bool known = std::any_of(std::begin(targets), std::end(targets),
                                     [&](const Target &t) { return name == t.name; });
            EXPECT_TRUE(known) << kind << "/" << name << " has no fuzz target";
        }
    }
}

} // namespace
