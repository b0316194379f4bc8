// The floor of a turn that goes through a curl child: a program that does
// nothing but start its arguments as one child the way tarnwick starts curl
// (platform/run.hpp, output read through a pipe) and wait for it. Its time
// over a bare curl is what the curl-child design costs before any of
// tarnwick's own work.
//
//   bench_spawn_only COMMAND [ARG...]
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/run.hpp"

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_spawn_only COMMAND [ARG...]\n");
        return 2;
    }
    tw::SpawnOptions options;
    options.argv.assign(argv + 1, argv + argc);
    std::string output;
    tw::RunResult r = tw::run_to_end(options, {}, [&](std::string_view piece) {
        output.append(piece);
        return true;
    });
    std::fwrite(output.data(), 1, output.size(), stdout);
    return r.failure == tw::StartFailure::None ? r.exit_code() : 127;
}
