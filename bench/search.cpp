// The search tool as a command, to time it against grep -rF and rg -F on the
// same trees, and the generators of those trees.
//
//   bench_search tree DIR        makes DIR: 20000 files, about 200 MiB of
//                                text, the needle in a dozen of them (and in
//                                .git and node_modules, which all sides skip)
//   bench_search large DIR       makes DIR: 40 files of 1 to 4 MiB, about
//                                100 MiB, the needle in every fifth
//   bench_search run DIR TEXT    runs the search tool, prints its output
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "tarnwick.h"

namespace {

constexpr const char *needle = "tarnwick-needle";
constexpr int top_dirs = 20, sub_dirs = 20, files_per_dir = 50;
constexpr std::size_t pool_size = 1 << 20;
constexpr int large_files = 40;
constexpr std::size_t large_min = 1 << 20, large_max = 4 << 20; // the tool reads files up to 4 MiB

struct Rng {
    std::uint64_t state = 0x2545F4914F6CDD1Dull;
    std::size_t below(std::size_t n) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<std::size_t>(state % n);
    }
};

bool make_dir(const std::string &path) {
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
    std::fprintf(stderr, "bench_search: mkdir %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

bool write_file(const std::string &path, const char *bytes, std::size_t n, const std::string &extra) {
    std::FILE *f = std::fopen(path.c_str(), "we");
    if (!f) return false;
    bool ok = std::fwrite(bytes, 1, n, f) == n && std::fwrite(extra.data(), 1, extra.size(), f) == extra.size();
    return std::fclose(f) == 0 && ok;
}

// Lines of source-like text, 20 to 120 characters each.
std::string text_pool(Rng &rng) {
    static const char *const words[] = {"int", "return", "buffer", "size_t", "const", "char", "struct", "if",
                                        "else", "for", "while", "static", "void", "len", "data", "next"};
    std::string pool;
    pool.reserve(pool_size + 256);
    while (pool.size() < pool_size) {
        std::size_t target = pool.size() + 20 + rng.below(100);
        while (pool.size() < target) {
            pool += words[rng.below(16)];
            pool += rng.below(6) ? " " : "(";
        }
        pool += "\n";
    }
    return pool;
}

// Whether an earlier run made the tree at root completely.
bool made_before(const std::string &root) {
    struct stat st;
    return ::stat((root + "/.complete").c_str(), &st) == 0;
}

bool mark_made(const std::string &root) { return write_file(root + "/.complete", "", 0, ""); }

int make_tree(const std::string &root) {
    if (made_before(root)) return 0;
    Rng rng;
    const std::string pool = text_pool(rng);
    if (!make_dir(root)) return 1;
    int files = 0;
    for (int t = 0; t < top_dirs; ++t) {
        std::string top = root + "/pkg" + std::to_string(t);
        if (!make_dir(top)) return 1;
        for (int s = 0; s < sub_dirs; ++s) {
            std::string sub = top + "/src" + std::to_string(s);
            if (!make_dir(sub)) return 1;
            for (int f = 0; f < files_per_dir; ++f, ++files) {
                // 2 to 18 KiB, cut at a line end; one file in about 1700 gets a hit.
                std::size_t size = 2048 + rng.below(16384);
                std::size_t start = rng.below(pool_size - size);
                start = pool.find('\n', start) + 1;
                std::string extra = files % 1667 == 7 ? std::string("  call(") + needle + ");\n" : "";
                std::string path = sub + "/file" + std::to_string(f) + ".c";
                if (!write_file(path, pool.data() + start, size, extra)) {
                    std::fprintf(stderr, "bench_search: cannot write %s\n", path.c_str());
                    return 1;
                }
            }
        }
    }
    for (const char *skipped : {"/.git", "/node_modules"}) {
        std::string dir = root + skipped;
        if (!make_dir(dir)) return 1;
        for (int f = 0; f < 10; ++f)
            if (!write_file(dir + "/f" + std::to_string(f), pool.data(), 4096, std::string(needle) + "\n")) return 1;
    }
    return mark_made(root) ? 0 : 1;
}

// Large text files made of runs of the pool, each run cut at line ends; the
// needle sits in the middle of every fifth file.
int make_large(const std::string &root) {
    if (made_before(root)) return 0;
    Rng rng;
    const std::string pool = text_pool(rng);
    if (!make_dir(root)) return 1;
    for (int f = 0; f < large_files; ++f) {
        const std::size_t size = large_min + rng.below(large_max - large_min - 4096);
        std::string text;
        text.reserve(size + 256);
        bool placed = f % 5 != 2;
        while (text.size() < size) {
            std::size_t start = pool.find('\n', rng.below(pool_size / 2)) + 1;
            std::size_t end = pool.rfind('\n', start + std::min(size - text.size(), pool_size / 2));
            if (end < start) break; // less than a line left to fill
            text.append(pool, start, end + 1 - start);
            if (!placed && text.size() >= size / 2) {
                text += std::string("  call(") + needle + ");\n";
                placed = true;
            }
        }
        std::string path = root + "/large" + std::to_string(f) + ".txt";
        if (!write_file(path, text.data(), text.size(), "")) {
            std::fprintf(stderr, "bench_search: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return mark_made(root) ? 0 : 1;
}

int run_search(const char *dir, const char *pattern) {
    tw_registry registry{};
    tw_buf args{}, out{};
    tw_buf_init(&args);
    tw_buf_init(&out);
    tw_builtin_register(&registry);
    tw_tool *search = tw_registry_find(&registry, "search");
    tw_buf_puts(&args, "{\"pattern\":\"");
    tw_json_escape(&args, pattern);
    tw_buf_puts(&args, "\",\"path\":\"");
    tw_json_escape(&args, dir);
    tw_buf_puts(&args, "\"}");
    int rc = search && search->handler(args.data, &out, search->user_data) == 0 ? 0 : 1;
    std::fwrite(out.data, 1, out.len, stdout);
    tw_buf_free(&args);
    tw_buf_free(&out);
    tw_registry_free(&registry);
    return rc;
}

} // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "tree" && argc == 3) return make_tree(argv[2]);
    if (mode == "large" && argc == 3) return make_large(argv[2]);
    if (mode == "run" && argc == 4) return run_search(argv[2], argv[3]);
    std::fprintf(stderr, "usage: bench_search tree DIR | bench_search large DIR | bench_search run DIR TEXT\n");
    return 2;
}
