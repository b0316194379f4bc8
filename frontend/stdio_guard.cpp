// Moves standard input and output aside while code other than the JSON-RPC
// server runs, so a stray print or a child reading its input cannot corrupt
// or steal the protocol stream.
#include "stdio_guard.hpp"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace front {

StdioGuard::StdioGuard() {
    std::fflush(stdout);
    saved_in_ = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    saved_out_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (saved_in_ >= 0 && null_in >= 0) ::dup2(null_in, STDIN_FILENO);
    if (null_in >= 0) ::close(null_in);
    if (saved_out_ >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

StdioGuard::~StdioGuard() {
    std::fflush(stdout);
    if (saved_in_ >= 0) {
        ::dup2(saved_in_, STDIN_FILENO);
        ::close(saved_in_);
    }
    if (saved_out_ >= 0) {
        ::dup2(saved_out_, STDOUT_FILENO);
        ::close(saved_out_);
    }
}

} // namespace front
