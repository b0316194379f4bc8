// The echo tool: hands its "text" argument back unchanged.
#include "platform/boundary.hpp"
#include "platform/fail.hpp"
#include "tools/arguments.hpp"
#include "tools/builtin.hpp"

namespace tw {

int tool_echo(const char *arguments, tw_buf *out, void *) {
    return guarded(-1, [&] {
        Arguments args(arguments);
        std::optional<std::string_view> text = args.bytes("text");
        if (args.refused(out)) return 0;
        append_bytes(out, text.value_or(""));
        return 0;
    });
}

} // namespace tw
