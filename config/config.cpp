// The configuration record's defaults and where its file is found.
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/boundary.hpp"
#include "platform/field.hpp"
#include "platform/lines.hpp"
#include "tarnwick.h"

namespace {

// A variable set to the empty string counts as unset, so callers test only for null.
const char *nonempty_env(const char *name) {
    const char *value = std::getenv(name);
    return value && *value ? value : nullptr;
}

bool readable(const std::string &path) {
    tw::LineFile file;
    return file.open(path);
}

} // namespace

extern "C" TW_API tw_config *tw_config_init(tw_config *cfg) noexcept {
    if (!cfg) return cfg;
    std::memset(cfg, 0, sizeof *cfg);
    // Must follow the memset, which would otherwise reset this field to 0.
    cfg->autonomous = -1;
    tw::copy_field(cfg->api_key_env, "TARNWICK_API_KEY");
    return cfg;
}

extern "C" TW_API int tw_config_path(char *buf, size_t size) noexcept {
    return tw::guarded(-1, [&] {
        if (!buf) return -1;
        std::string path;
        // An explicit path wins without being opened first, and HOME is not needed then.
        if (const char *explicit_path = nonempty_env("TARNWICK_CONFIG")) {
            path = explicit_path;
        } else {
            const char *home = nonempty_env("HOME");
            if (!home) return -1;
            path = std::string(home) + "/.tarnwick/tarnwick.conf";
            // Only this candidate has to open to be chosen. The fallback is returned untested, so
            // 0 does not mean the file exists: with HOME=/home/u, no file there and
            // XDG_CONFIG_HOME empty, the result is /home/u/.config/tarnwick/config.
            if (!readable(path)) {
                const char *xdg = nonempty_env("XDG_CONFIG_HOME");
                path = xdg ? std::string(xdg) + "/tarnwick/config" : std::string(home) + "/.config/tarnwick/config";
            }
        }
        tw::copy_field(buf, size, path);
        return 0;
    });
}
