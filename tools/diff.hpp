// The unified diff that write and edit show of every change they make.
#pragma once

#include <string_view>
#include <vector>

#include "tarnwick.h"

namespace tw {

// The lines of text without their line feeds; a final line feed does not
// start another line and an empty text has none.
std::vector<std::string_view> split_lines(std::string_view text);

// Appends one hunk ("--- a/PATH", "+++ b/PATH", header, up to 3 context lines
// each side, at most 200 changed lines) showing everything between the common
// leading and trailing lines as removed, then added. Appends nothing when the
// texts have the same lines, and nothing if memory runs out. Zero bytes in a
// line are shown as \0.
void emit_diff(tw_buf *out, const char *path, std::string_view old_text, std::string_view new_text);

} // namespace tw
