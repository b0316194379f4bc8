// The refusal a delegate without rights gives its model instead of running
// a tool that would change files or run commands.
#include "delegate_rights.hpp"

namespace front {
namespace {

int refuse(const char *, tw_buf *out, void *) {
    return tw_buf_puts(out, "error: refused: delegates may not change files or run commands unless tarnwick "
                            "runs with --autonomous");
}

} // namespace

void refuse_changes(tw_registry &registry) {
    for (size_t i = 0; i < registry.count; ++i) {
        tw_tool &tool = registry.tools[i];
        if (tool.flags == 0) continue;
        tool.handler = refuse;
        tool.user_data = nullptr;
        tool.flags = 0;
    }
}

} // namespace front
