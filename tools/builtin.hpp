// The built-in tools' internal interface: their handlers (registered by
// tw_builtin_register), what their output shares, and their fixed limits.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/owned_buf.hpp"
#include "tarnwick.h"

namespace tw {

// Initialises a tool's scratch buffers; false when one cannot be set up.
template <class... Bufs>
bool set_up(Bufs &...bufs) {
    return ((tw_buf_init(bufs.get()) == 0) && ...);
}

// Appends bytes to out with each zero byte shown as the two characters \0,
// so that an observation is one whole text however it is read.
void append_bytes(tw_buf *out, std::string_view bytes);

int tool_echo(const char *arguments, tw_buf *out, void *user_data);
int tool_run(const char *arguments, tw_buf *out, void *user_data);
int tool_read(const char *arguments, tw_buf *out, void *user_data);
int tool_write(const char *arguments, tw_buf *out, void *user_data);
int tool_edit(const char *arguments, tw_buf *out, void *user_data);
int tool_search(const char *arguments, tw_buf *out, void *user_data);
int tool_list(const char *arguments, tw_buf *out, void *user_data);

// The run tool's description without a sandbox's word on it.
extern const char *const run_description;

// Joined "directory/name" paths in list and search are cut to this many
// characters.
constexpr std::size_t path_max_chars = 1023;
// The largest old file write and edit read, and the largest content write
// accepts (exactly this many bytes is accepted).
constexpr std::size_t file_limit = 4194304;

} // namespace tw
