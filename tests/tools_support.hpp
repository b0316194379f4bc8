// Helpers for the built-in tool tests: calling a handler, building argument
// objects, looking at a directory's entries.
#pragma once

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures/testenv.hpp"
#include "platform/fd.hpp"
#include "platform/owned_buf.hpp"
#include "tools/builtin.hpp"

namespace twtest {

// Makes dir the working directory for the life of the guard.
class WorkingDir {
  public:
    explicit WorkingDir(const std::string &dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~WorkingDir() { std::filesystem::current_path(old_); }
    WorkingDir(const WorkingDir &) = delete;
    WorkingDir &operator=(const WorkingDir &) = delete;

  private:
    std::filesystem::path old_;
};

// Whether the file tools can refuse descriptor links of /proc: they need
// openat2, which valgrind does not know.
inline bool descriptor_links_refused() {
    open_how how{};
    how.resolve = RESOLVE_NO_MAGICLINKS;
    tw::Fd root(static_cast<int>(syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how)));
    return root || errno != ENOSYS;
}

// Runs a handler and returns its output; the result must be 0.
inline std::string call(tw_tool_fn fn, const std::string &arguments) {
    tw::OwnedBuf out;
    EXPECT_EQ(tw_buf_init(out.get()), 0);
    EXPECT_EQ(fn(arguments.c_str(), out.get(), nullptr), 0) << "arguments: " << arguments.substr(0, 200);
    return std::string(out.view());
}

// A JSON object of string members.
inline std::string json(std::initializer_list<std::pair<const char *, std::string>> members) {
    tw::OwnedBuf b;
    tw_buf_puts(b.get(), "{");
    bool first = true;
    for (const auto &[key, value] : members) {
        tw_buf_printf(b.get(), "%s\"%s\":\"", first ? "" : ",", key);
        tw_json_escape(b.get(), value.c_str());
        tw_buf_puts(b.get(), "\"");
        first = false;
    }
    tw_buf_puts(b.get(), "}");
    return std::string(b.view());
}

inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The names in a directory, sorted.
inline std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// n lines "line 1" ... "line n", each with a line feed.
inline std::string numbered_lines(int n, const std::string &prefix = "line ") {
    std::string text;
    for (int i = 1; i <= n; ++i) text += prefix + std::to_string(i) + "\n";
    return text;
}

} // namespace twtest
