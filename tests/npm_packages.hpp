// The official MCP packages the tests run against (the client SDK and the
// reference servers), pinned by tests/interop/package-lock.json and
// installed into the build tree's copy of that folder, never the source tree.
#pragma once

#include <fcntl.h>
#include <string>
#include <sys/file.h>

#include <gtest/gtest.h>

#include "frontend_support.hpp"
#include "platform/fd.hpp"

namespace fronttest {

inline std::string interop_dir() { return build_dir() + "/interop"; }

// A package's file below node_modules, e.g. "@modelcontextprotocol/server-everything/dist/index.js".
inline std::string npm_file(const std::string &path) { return interop_dir() + "/node_modules/" + path; }

// Installs the packages once per build directory (npm ci), whichever test
// process gets there first: the lock is on the copy of package.json.
class NpmPackages : public ::testing::Environment {
  public:
    void SetUp() override {
        tw::Fd lock(::open((interop_dir() + "/package.json").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(lock) << "cannot open " << interop_dir() << "/package.json";
        ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
        tw::SpawnOptions o;
        o.argv = {"/bin/sh", interop_dir() + "/run.sh", "install"};
        o.search_path = false;
        o.stderr_mode = tw::ChildStderr::Merge;
        o.unset_env = foreign_variables();
        twtest::Finished done = twtest::run_to_end(o, 120000);
        ASSERT_EQ(done.code, 0) << "run.sh install failed:\n" << (done.started ? done.output : done.error);
    }
};

} // namespace fronttest
