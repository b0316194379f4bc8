// The built-in tools' internal interface: the argument reader they all share,
// their handlers (registered by tw_builtin_register) and their fixed limits.
#pragma once

#include <cstddef>
#include <memory>

#include "libmcp.h"
#include "platform/json.hpp"
#include "platform/owned_buf.hpp"
#include "tarnwick.h"

namespace tw {


// The parsed arguments when they begin with '{' and parse; null otherwise.
JsonTree parse_arguments(const char *arguments);

// The value of key in a tool's arguments text. Null or empty arguments give
// null; a text that does not begin with '{', or does not parse, is itself the
// value of every key (returned as is). Otherwise a string member is appended
// to scratch and scratch's text returned ("" for an empty string); a missing
// or non-string member gives null. Each key needs its own scratch buffer.
const char *arg_text(const char *arguments, const char *key, tw_buf *scratch);

// Initialises a tool's scratch buffers; false when one cannot be set up.
template <class... Bufs>
bool set_up(Bufs &...bufs) {
    return ((tw_buf_init(bufs.get()) == 0) && ...);
}

int tool_echo(const char *arguments, tw_buf *out, void *user_data);
int tool_run(const char *arguments, tw_buf *out, void *user_data);
int tool_read(const char *arguments, tw_buf *out, void *user_data);
int tool_write(const char *arguments, tw_buf *out, void *user_data);
int tool_edit(const char *arguments, tw_buf *out, void *user_data);
int tool_search(const char *arguments, tw_buf *out, void *user_data);
int tool_list(const char *arguments, tw_buf *out, void *user_data);

// Joined "directory/name" paths in list and search are cut to this many
// characters.
constexpr std::size_t path_max_chars = 1023;
// The largest old file write and edit read, and the largest content write
// accepts (exactly this many bytes is accepted).
constexpr std::size_t file_limit = 4194304;

} // namespace tw
