// Slash commands registered by plugins: several handlers may share a name,
// and the first that accepts a call answers it.
#include <cstring>

#include "platform/boundary.hpp"
#include "platform/fail.hpp"
#include "platform/field.hpp"
#include "tarnwick.h"

// Stores commands in a fixed array on the host and calls them by name. Registration appends, so
// array order is the order in which handlers are tried. A handler accepts by returning 0; any
// other result passes the call on to the next slot of that name.
extern "C" TW_API int tw_host_add_command(tw_host *host, const char *name, tw_command_fn handler,
                                          void *user) noexcept {
    if (!host || !name || !handler || host->command_count >= TW_HOST_MAX_COMMANDS) return -1;
    tw_command_slot &slot = host->commands[host->command_count++];
    tw::copy_field(slot.name, name);
    slot.handler = handler;
    // Only the pointer is kept, so what it refers to must outlive the handler's last call.
    slot.user = user;
    return 0;
}

extern "C" TW_API int tw_host_command(tw_host *host, const char *name, const char *args, tw_buf *out) noexcept {
    if (!host || !name) return -1;
    if (!args) args = "";
    for (size_t i = 0; i < host->command_count; ++i) {
        const tw_command_slot &slot = host->commands[i];
        if (std::strcmp(slot.name, name) == 0 && slot.handler(host, args, out, slot.user) == 0) return 0;
    }
    return tw::fail(out, "unknown command: /%s", name);
}

extern "C" TW_API size_t tw_host_command_help(const tw_host *host, tw_buf *out) noexcept {
    if (!host) return 0;
    if (out)
        tw::guarded_void([&] {
            // A name registered twice is listed twice.
            for (size_t i = 0; i < host->command_count; ++i) tw::appendf(out, "/%s ", host->commands[i].name);
        });
    return host->command_count;
}
