// Appending transcript records: tw_session_append against the bare system
// calls it cannot avoid (open, write, fsync, close) writing the same line,
// and a whole turn with a tool call (its user, observation and assistant
// records, written by the agent loop) against writing those three lines
// with one write and one fdatasync.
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

// Appends lines to a file per iteration with only the system calls a
// durable append needs: open, one write, flush (fsync or fdatasync), close.
void bare_appends(benchmark::State &state, const std::string &lines, int (*flush)(int)) {
    std::string dir = fresh_dir();
    std::string path = dir + "/bare.jsonl";
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size()) ||
            flush(fd) != 0) {
            std::perror("bench_session: bare append");
            std::exit(1);
        }
        ::close(fd);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    const char *const files[] = {"bare.jsonl", nullptr};
    remove_all(dir, files);
}

void BM_bare_append(benchmark::State &state) { bare_appends(state, record(), ::fsync); }

// The agent loop's turn: the model (the scripted transport, which answers
// at once) asks for echo, then answers.
void BM_turn_records(benchmark::State &state) {
    std::string dir = fresh_dir();
    tw_session session;
    tw_buf err{};
    tw_buf_init(&err);
    tw_registry registry{};
    tw_mock mock{};
    tw_mock_init(&mock);
    tw_agent_opts opts{};
    opts.steps = 4;
    tw_agent agent{};
    agent.registry = &registry;
    agent.opts = &opts;
    agent.session = &session;
    tw_mock_transport(&agent.transport, &mock);
    tw_buf answer{};
    tw_buf_init(&answer);
    if (tw_builtin_register(&registry) != 0 || tw_session_open(&session, dir.c_str(), "sess-turn", &err) != 0) {
        std::fprintf(stderr, "bench_session: %s\n", err.data ? err.data : "cannot register the tools");
        std::exit(1);
    }
    for (auto _ : state) {
        tw_mock_push(&mock, 200, "tool echo {\"text\":\"src/main.c:12: int main(int argc, char **argv) {\"}");
        tw_mock_push(&mock, 200, "answer main is at src/main.c:12.");
        if (tw_agent_run(&agent, "where is main?", &answer, &err) != 0) {
            std::fprintf(stderr, "bench_session: %s\n", err.data);
            std::exit(1);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    tw_buf_free(&answer);
    tw_buf_free(&err);
    tw_mock_free(&mock);
    tw_registry_free(&registry);
    const char *const files[] = {"sess-turn.jsonl", "sess-turn.meta", nullptr};
    remove_all(dir, files);
}

// The least a durable turn costs: its three lines in one write, one fdatasync.
void BM_bare_turn(benchmark::State &state) {
    bare_appends(state,
                 "{\"role\":\"user\",\"text\":\"where is main?\"}\n" + record() +
                     "{\"role\":\"assistant\",\"text\":\"main is at src/main.c:12.\"}\n",
                 ::fdatasync);
}

BENCHMARK(BM_turn_records)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_bare_turn)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_session_append)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_bare_append)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
