// Parsing and freeing the same bytes with libmcp's reader, cJSON and
// RapidJSON's DOM: a 1 MiB and a 20 KiB chat-completions reply and one
// streamed chunk.
#include <benchmark/benchmark.h>
#include <cJSON.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "documents.hpp"
#include "libmcp.h"

namespace {

const std::string &document(int which) {
    static const std::string big = bench::chat_reply(1 << 20);
    static const std::string mid = bench::chat_reply(20 << 10);
    static const std::string chunk = bench::sse_chunk();
    return which == 0 ? big : which == 1 ? mid : chunk;
}

const char *const names[] = {"reply_1MiB", "reply_20KiB", "chunk_200B"};

// Every parser must accept every document, or the comparison means nothing.
void must(bool ok, const char *parser, int which) {
    if (ok) return;
    std::fprintf(stderr, "bench_json: %s rejects %s\n", parser, names[which]);
    std::exit(1);
}

void BM_mcp(benchmark::State &state) {
    const std::string &text = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        mcp_json *root = mcp_parse(text.c_str());
        benchmark::DoNotOptimize(root);
        must(root != nullptr, "mcp_parse", static_cast<int>(state.range(0)));
        mcp_json_free(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_cjson(benchmark::State &state) {
    const std::string &text = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        cJSON *root = cJSON_Parse(text.c_str());
        benchmark::DoNotOptimize(root);
        must(root != nullptr, "cJSON_Parse", static_cast<int>(state.range(0)));
        cJSON_Delete(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_rapidjson(benchmark::State &state) {
    const std::string &text = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        rapidjson::Document doc;
        doc.Parse(text.c_str());
        must(!doc.HasParseError(), "RapidJSON", static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void documents(benchmark::internal::Benchmark *b) {
    for (int which = 0; which < 3; ++which) b->Arg(which);
    b->ArgName("doc");
}

BENCHMARK(BM_mcp)->Apply(documents);
BENCHMARK(BM_cjson)->Apply(documents);
BENCHMARK(BM_rapidjson)->Apply(documents);

} // namespace

BENCHMARK_MAIN();
