// What the file tools share: reading a whole file within the size limit, and
// replacing a file's contents so that a failure never leaves it damaged.
#pragma once

#include <string_view>

#include "tarnwick.h"

namespace tw {

enum class OpenFailure { Report, Quiet };

// Appends the whole file at path to text. On failure appends the tool's
// message to out ("error: %s: %s" when it cannot be opened, unless quiet;
// "error: %s is larger than %d bytes" above the limit) and returns false;
// throws std::bad_alloc when memory runs out. A read error counts as the end
// of the file.
bool slurp(const char *path, tw_buf *text, tw_buf *out, OpenFailure open_failure = OpenFailure::Report);

// Makes data the contents of the file at path, following symbolic links to
// the file they name. A regular file (or a new one) is replaced atomically:
// the data goes to a temporary file beside it, which is flushed to disk,
// given the old file's owner and permission bits and renamed over it, so the
// old contents stay whole until the new ones are. Other kinds of file
// (devices, pipes) are written in place. On failure appends "error: %s: %s"
// (path, system error) when the file cannot be created or replaced, or
// "error: short write: %s" when the data cannot be written, and returns
// false; the old file is then unchanged and no temporary file remains.
bool replace_file(const char *path, std::string_view data, tw_buf *out);

} // namespace tw
