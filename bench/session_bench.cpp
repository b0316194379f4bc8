// Appending transcript records: tw_session_append against the bare system
// calls it cannot avoid (open, write, fsync, close) writing the same line.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tarnwick.h"

namespace {

// A typical observation: a few lines of tool output.
const char *const text = "src/main.c:12: int main(int argc, char **argv) {\n"
                         "src/main.c:40:     return run(\"config\", argc, argv);\n"
                         "[exit status 0]";

// The same record as the store writes it.
std::string record() {
    tw_buf line{};
    tw_buf_init(&line);
    tw_buf_puts(&line, "{\"role\":\"observation\",\"text\":\"");
    tw_json_escape(&line, text);
    tw_buf_puts(&line, "\"}\n");
    std::string out(line.data, line.len);
    tw_buf_free(&line);
    return out;
}

// A fresh sessions directory per benchmark, under TMPDIR (or /var/tmp, whose
// file system is the one transcripts usually live on).
std::string fresh_dir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/var/tmp") + "/tw-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::perror("bench_session: mkdtemp");
        std::exit(1);
    }
    return pattern;
}

void remove_all(const std::string &dir, const char *const *names) {
    for (; *names; ++names) ::unlink((dir + "/" + *names).c_str());
    ::rmdir(dir.c_str());
}

void BM_session_append(benchmark::State &state) {
    std::string dir = fresh_dir();
    tw_session session;
    tw_buf err{};
    tw_buf_init(&err);
    if (tw_session_open(&session, dir.c_str(), "sess-bench", &err) != 0) {
        std::fprintf(stderr, "bench_session: %s\n", err.data);
        std::exit(1);
    }
    for (auto _ : state) {
        if (tw_session_append(&session, "observation", text, &err) != 0) {
            std::fprintf(stderr, "bench_session: %s\n", err.data);
            std::exit(1);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    tw_buf_free(&err);
    const char *const files[] = {"sess-bench.jsonl", "sess-bench.meta", nullptr};
    remove_all(dir, files);
}

void BM_bare_append(benchmark::State &state) {
    std::string dir = fresh_dir();
    std::string path = dir + "/bare.jsonl";
    const std::string line = record();
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
            ::fsync(fd) != 0) {
            std::perror("bench_session: bare append");
            std::exit(1);
        }
        ::close(fd);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    const char *const files[] = {"bare.jsonl", nullptr};
    remove_all(dir, files);
}

BENCHMARK(BM_session_append)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_bare_append)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
