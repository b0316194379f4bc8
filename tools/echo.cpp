// The echo tool: hands its "text" argument back unchanged.
#include "platform/boundary.hpp"
#include "platform/fail.hpp"
#include "tools/builtin.hpp"

namespace tw {

int tool_echo(const char *arguments, tw_buf *out, void *) {
    return guarded(-1, [&] {
        OwnedBuf text_s;
        if (!set_up(text_s)) return -1;
        const char *text = arg_text(arguments, "text", text_s.get());
        append(out, text ? text : "");
        return 0;
    });
}

} // namespace tw
