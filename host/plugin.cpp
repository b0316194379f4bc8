// Loading a plugin: a shared object exporting tw_plugin_describe, whose
// descriptor must speak the host's ABI. Loaded objects are never closed, so
// the tools, callbacks and texts they registered stay valid.
#include <dlfcn.h>

#include "platform/boundary.hpp"
#include "platform/fail.hpp"

namespace {

using tw::fail;

int load_one(tw_host *host, const char *path, tw_buf *err) {
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        return fail(err, "plugin %s: %s", path, why ? why : "cannot be loaded");
    }
    auto describe = reinterpret_cast<tw_plugin_describe_fn>(dlsym(handle, "tw_plugin_describe"));
    if (!describe) return fail(err, "plugin %s: no tw_plugin_describe()", path);
    const tw_plugin_desc *desc = describe();
    if (!desc) return fail(err, "plugin %s: describe() returned NULL", path);
    if (desc->abi != TW_PLUGIN_ABI)
        return fail(err, "plugin %s: abi %u, host speaks %u", path, static_cast<unsigned>(desc->abi),
                    static_cast<unsigned>(TW_PLUGIN_ABI));
    if (desc->init && desc->init(host) != 0) return fail(err, "plugin %s: init failed", path);
    return 0;
}

} // namespace

extern "C" TW_API int tw_plugin_load(tw_host *host, const char *path, tw_buf *err) noexcept {
    if (!host || !path) return -1;
    return tw::guarded(-1, err, "plugin: out of memory", [&] { return load_one(host, path, err); });
}
