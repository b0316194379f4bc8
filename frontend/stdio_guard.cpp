// Moves standard input and output aside while code other than the JSON-RPC
// server runs, so a stray print or a child reading its input cannot corrupt
// or steal the protocol stream.
#include "stdio_guard.hpp"

#include <cstdio>
#include <initializer_list>
#include <fcntl.h>
#include <unistd.h>

namespace front {

StdioAside::StdioAside()
    : saved_in_(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3)), saved_out_(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)),
      null_in_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

StdioAside::~StdioAside() {
    for (int fd : {saved_in_, saved_out_, null_in_})
        if (fd >= 0) ::close(fd);
}

void StdioAside::move_aside() const {
    std::fflush(stdout);
    if (saved_in_ >= 0 && null_in_ >= 0) ::dup2(null_in_, STDIN_FILENO);
    if (saved_out_ >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

void StdioAside::put_back() const {
    std::fflush(stdout);
    if (saved_in_ >= 0) ::dup2(saved_in_, STDIN_FILENO);
    if (saved_out_ >= 0) ::dup2(saved_out_, STDOUT_FILENO);
}

} // namespace front
