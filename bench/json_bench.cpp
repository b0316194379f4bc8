// Parsing and freeing the same bytes with libmcp's reader, cJSON,
// RapidJSON's DOM and simdjson's DOM, on the documents endpoints send: a
// reply with a long answer, a reply whose tool calls write source files, a
// model list, and the payloads of a streamed reply parsed one by one.
#include <benchmark/benchmark.h>
#include <cJSON.h>
#include <rapidjson/document.h>
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "documents.hpp"
#include "libmcp.h"

namespace {

enum Input { answer, tool_calls, models, stream, inputs };
const char *const names[] = {"answer_64KiB", "tool_calls_256KiB", "models_1000", "sse_1000_chunks"};

// Each input as the documents it is parsed as: one, or one per chunk.
const std::vector<std::string> &documents(int which) {
    static const std::vector<std::string> all[] = {
        {bench::answer_reply(64 << 10)},
        {bench::tool_call_reply(256 << 10)},
        {bench::model_list(1000)},
        bench::sse_payloads(1000),
    };
    return all[which];
}

// simdjson reads past the end of a text: its copies carry the padding.
const std::vector<simdjson::padded_string> &padded(int which) {
    static std::vector<simdjson::padded_string> all[inputs];
    static const bool copied = [] {
        for (int i = 0; i < inputs; ++i)
            for (const std::string &text : documents(i)) all[i].emplace_back(text);
        return true;
    }();
    (void)copied;
    return all[which];
}

// Every parser must accept every document, or the comparison means nothing.
void must(bool ok, const char *parser, int which) {
    if (ok) return;
    std::fprintf(stderr, "bench_json: %s rejects %s\n", parser, names[which]);
    std::exit(1);
}

int64_t bytes(int which) {
    int64_t n = 0;
    for (const std::string &text : documents(which)) n += static_cast<int64_t>(text.size());
    return n;
}

// Times parse (which makes a tree of a text, frees it and says whether it
// accepted the text) over the texts of the input the benchmark's argument
// names.
template <class Text, class Parse>
void each_text(benchmark::State &state, const std::vector<Text> &texts, const char *parser, Parse &&parse) {
    const int which = static_cast<int>(state.range(0));
    for (auto _ : state)
        for (const Text &text : texts) must(parse(text), parser, which);
    state.SetBytesProcessed(state.iterations() * bytes(which));
}

void BM_mcp(benchmark::State &state) {
    each_text(state, documents(static_cast<int>(state.range(0))), "mcp_parse", [](const std::string &text) {
        mcp_json *root = mcp_parse(text.c_str());
        benchmark::DoNotOptimize(root);
        mcp_json_free(root);
        return root != nullptr;
    });
}

void BM_cjson(benchmark::State &state) {
    each_text(state, documents(static_cast<int>(state.range(0))), "cJSON_Parse", [](const std::string &text) {
        cJSON *root = cJSON_Parse(text.c_str());
        benchmark::DoNotOptimize(root);
        cJSON_Delete(root);
        return root != nullptr;
    });
}

void BM_rapidjson(benchmark::State &state) {
    each_text(state, documents(static_cast<int>(state.range(0))), "RapidJSON", [](const std::string &text) {
        rapidjson::Document doc;
        doc.Parse(text.c_str());
        benchmark::DoNotOptimize(doc);
        return !doc.HasParseError();
    });
}

// One parser for the whole run, as simdjson is meant to be used: it keeps
// its buffers from one document to the next.
void BM_simdjson(benchmark::State &state) {
    simdjson::dom::parser parser;
    each_text(state, padded(static_cast<int>(state.range(0))), "simdjson",
              [&parser](const simdjson::padded_string &text) {
                  simdjson::dom::element root;
                  bool ok = parser.parse(text).get(root) == simdjson::SUCCESS;
                  benchmark::DoNotOptimize(root);
                  return ok;
              });
}

void each_input(benchmark::internal::Benchmark *b) {
    for (int which = 0; which < inputs; ++which) b->Arg(which);
    b->ArgName("doc");
}

BENCHMARK(BM_mcp)->Apply(each_input);
BENCHMARK(BM_cjson)->Apply(each_input);
BENCHMARK(BM_rapidjson)->Apply(each_input);
BENCHMARK(BM_simdjson)->Apply(each_input);

} // namespace

BENCHMARK_MAIN();
