// What the file tools share: opening a path safely, reading a whole file
// within the size limit, and replacing a file's contents.
#pragma once

#include <string_view>
#include <sys/stat.h>

#include "platform/fd.hpp"
#include "tarnwick.h"

namespace tw {

// Opens path with flags (O_RDONLY, O_WRONLY or O_PATH; close-on-exec, and
// O_NONBLOCK and O_NOCTTY where they apply, are added) when it names a
// regular file, following symbolic links but no descriptor link of /proc.
// On failure appends "error: %s: %s" (path, system error), "error: %s is not
// a regular file" or "error: %s leads through a descriptor link in /proc" to
// out and returns an empty Fd, with errno ENOENT when nothing is there.
// opened, if given, receives the opened file's status.
Fd open_regular(const char *path, int flags, tw_buf *out, struct stat *opened = nullptr);

// open_regular for a path already seen to name a regular file (by its
// status, or by its directory entry), which it does not look at again
// before opening; the opened file is still checked. st receives the opened
// file's status.
Fd open_seen_regular(const char *path, int flags, struct stat &st, tw_buf *out);

// Appends the rest of the open file to text; false when that would bring
// text past the size limit. A read error counts as the end of the file;
// throws std::bad_alloc when memory runs out. size is what the file's status
// said of it: the bytes are read in as few calls as that allows.
bool read_within_limit(int fd, std::size_t size, tw_buf *text);

enum class Slurped { Whole, Missing, Failed };

// Appends the whole regular file at path to text: Whole when it was read,
// Missing when nothing is there, Failed otherwise. Both failures append the
// tool's message to out (the messages of open_regular, or "error: %s is
// larger than %d bytes" above the limit).
Slurped slurp(const char *path, tw_buf *text, tw_buf *out);

// Makes data the contents of the regular file at path (or of a new one),
// following symbolic links to the file they name, and keeping the file's
// identity. Where a rename keeps it (one link, a folder the user can write,
// an owner and permission bits the new file can take, no access list, no
// mount point), the data goes to a temporary file beside it, which is
// flushed to disk and renamed over it, so the old contents stay whole until
// the new ones are; otherwise the file is truncated, written and flushed in
// place. Temporary files earlier writes of the same file left behind are
// removed first. On failure appends the messages of open_regular, "error:
// %s: %s" (path, system error) when the file cannot be created or replaced,
// or "error: short write: %s" when the data cannot be written, and returns
// false; after a rename's failure the old file is unchanged and no temporary
// file remains, after an in-place write's it is damaged.
bool replace_file(const char *path, std::string_view data, tw_buf *out);

} // namespace tw
