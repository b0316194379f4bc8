// The stream accumulator over a recorded stream of 100000 content and
// tool-call chunks, fed line by line as the curl transport feeds it, then
// finished into a reply. Throughput is counted in chunks (data lines).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "documents.hpp"
#include "tarnwick.h"

namespace {

constexpr std::size_t chunks = 100000;

void BM_sse_stream(benchmark::State &state) {
    static const std::vector<std::string> lines = bench::sse_stream(chunks);
    tw_buf delta{}, err{};
    tw_buf_init(&delta);
    tw_buf_init(&err);
    for (auto _ : state) {
        tw_sse *sse = tw_sse_new();
        for (const std::string &line : lines) {
            tw_buf_clear(&delta);
            if (tw_sse_line(sse, line.c_str(), &delta, &err) < 0) {
                std::fprintf(stderr, "bench_sse: %s\n", err.data ? err.data : "line failed");
                std::exit(1);
            }
        }
        tw_reply reply{};
        if (tw_sse_finish(sse, &reply, &err) != 0 || reply.ncalls != 4) {
            std::fprintf(stderr, "bench_sse: the stream did not finish with four calls\n");
            std::exit(1);
        }
        benchmark::DoNotOptimize(reply.text);
        tw_reply_free(&reply);
        tw_sse_free(sse);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * chunks));
    tw_buf_free(&delta);
    tw_buf_free(&err);
}

BENCHMARK(BM_sse_stream)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
