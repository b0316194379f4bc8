// Keeps the JSON-RPC stream on standard input and output clean while other
// code runs: start-up, plugins and tool handlers (and the children they
// start) see /dev/null as standard input and standard error as output.
#pragma once

namespace front {

// The descriptors standard input and output are moved to and back from,
// opened once, so that moving them aside for each tool call costs two dup2
// calls each way.
class StdioAside {
  public:
    StdioAside();
    ~StdioAside();
    StdioAside(const StdioAside &) = delete;
    StdioAside &operator=(const StdioAside &) = delete;

  private:
    friend class StdioGuard;
    void move_aside() const;
    void put_back() const;

    int saved_in_ = -1;
    int saved_out_ = -1;
    int null_in_ = -1;
};

// While alive, descriptor 0 reads /dev/null and descriptor 1 writes to
// standard error; stdout is flushed on both changes. The stdio FILE buffers
// are untouched, so input already buffered stays queued.
class StdioGuard {
  public:
    explicit StdioGuard(const StdioAside &aside) : aside_(aside) { aside_.move_aside(); }
    ~StdioGuard() { aside_.put_back(); }
    StdioGuard(const StdioGuard &) = delete;
    StdioGuard &operator=(const StdioGuard &) = delete;

  private:
    const StdioAside &aside_;
};

} // namespace front
