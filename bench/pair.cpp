// Times two commands as whole processes, in turn (A B, B A, A B, ...), so a
// ratio taken pair by pair holds while the machine's speed drifts. Output is
// thrown away; a run that fails makes the comparison fail.
//
//   bench_pair RUNS -- COMMAND_A [ARG...] --vs COMMAND_B [ARG...]
//
// Prints one JSON object: median, min and max wall seconds of each command
// and of the pairwise ratio B / A.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/run.hpp"

namespace {

using Command = std::vector<std::string>;

struct Spread {
    double median, min, max;
};

Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

// Wall seconds of one run of command; exits on a failed run.
double timed_run(const Command &command) {
    tw::SpawnOptions options;
    options.argv = command;
    options.stderr_mode = tw::ChildStderr::Null;
    auto start = std::chrono::steady_clock::now();
    tw::RunResult r = tw::run_to_end(options, {}, [](std::string_view) { return true; });
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.failure != tw::StartFailure::None) {
        std::fprintf(stderr, "bench_pair: %s: %s\n", command[0].c_str(), r.start_error.c_str());
        std::exit(1);
    }
    if (r.exit_code() != 0) {
        std::fprintf(stderr, "bench_pair: %s ended with status %d\n", command[0].c_str(), r.status);
        std::exit(1);
    }
    return seconds;
}

std::string json(const char *name, const Spread &s) {
    char text[160];
    std::snprintf(text, sizeof text, "\"%s\":{\"median\":%.9g,\"min\":%.9g,\"max\":%.9g}", name, s.median, s.min,
                  s.max);
    return text;
}

} // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 0;
    Command a, b;
    Command *into = nullptr;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0 && !into) into = &a;
        else if (std::strcmp(argv[i], "--vs") == 0 && into == &a) into = &b;
        else if (into) into->push_back(argv[i]);
    }
    if (runs < 1 || a.empty() || b.empty()) {
        std::fprintf(stderr, "usage: bench_pair RUNS -- COMMAND_A [ARG...] --vs COMMAND_B [ARG...]\n");
        return 2;
    }
    for (int warm = 0; warm < 2; ++warm) {
        timed_run(a);
        timed_run(b);
    }
    std::vector<double> ta, tb, ratio;
    for (int i = 0; i < runs; ++i) {
        // Which goes first alternates, so neither always runs on a machine
        // the other just warmed or loaded.
        double x, y;
        if (i % 2 == 0) {
            x = timed_run(a);
            y = timed_run(b);
        } else {
            y = timed_run(b);
            x = timed_run(a);
        }
        ta.push_back(x);
        tb.push_back(y);
        ratio.push_back(y / x);
    }
    std::printf("{\"runs\":%d,%s,%s,%s}\n", runs, json("a", spread(ta)).c_str(), json("b", spread(tb)).c_str(),
                json("ratio", spread(ratio)).c_str());
    return 0;
}
