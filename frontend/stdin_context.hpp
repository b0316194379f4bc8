// What a pipe brings to a one-shot task: `git diff | tarnwick -p "review
// this"` sends the task with the diff below it.
#pragma once

#include <string>

namespace front {

// The task, followed by what standard input holds under a heading, when
// standard input is a pipe, a socket or a file. A terminal or a device
// (/dev/null) is left unread, and empty input adds nothing. The input is
// bounded as the read tool bounds a file: at most 2000 lines and 65536
// bytes, with a note where it stopped; input with a zero byte near its
// start is not attached (a status line says so).
std::string with_stdin_context(const std::string &task);

} // namespace front
