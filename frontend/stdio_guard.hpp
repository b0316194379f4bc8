// Keeps the JSON-RPC stream on standard input and output clean while other
// code runs: start-up, plugins and tool handlers (and the children they
// start) see /dev/null as standard input and standard error as output.
#pragma once

namespace front {

// While alive, descriptor 0 reads /dev/null and descriptor 1 writes to
// standard error; the destructor flushes stdout and puts both back. The
// stdio FILE buffers are untouched, so input already buffered stays queued.
class StdioGuard {
  public:
    StdioGuard();
    ~StdioGuard();
    StdioGuard(const StdioGuard &) = delete;
    StdioGuard &operator=(const StdioGuard &) = delete;

  private:
    int saved_in_ = -1;
    int saved_out_ = -1;
};

} // namespace front
