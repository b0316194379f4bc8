// Loading a plugin: a shared object exporting tw_plugin_describe, whose
// descriptor must speak the host's ABI. Loaded objects are never closed, so
// the tools, callbacks and texts they registered stay valid.
#include <dlfcn.h>

#include "platform/boundary.hpp"

namespace {

template <class... Args>
int refuse(tw_buf *err, const char *format, Args... args) noexcept {
    if (err) tw_buf_printf(err, format, args...);
    return -1;
}

int load_one(tw_host *host, const char *path, tw_buf *err) {
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        return refuse(err, "plugin %s: %s", path, why ? why : "cannot be loaded");
    }
    auto describe = reinterpret_cast<tw_plugin_describe_fn>(dlsym(handle, "tw_plugin_describe"));
    if (!describe) return refuse(err, "plugin %s: no tw_plugin_describe()", path);
    const tw_plugin_desc *desc = describe();
    if (!desc) return refuse(err, "plugin %s: describe() returned NULL", path);
    if (desc->abi != TW_PLUGIN_ABI)
        return refuse(err, "plugin %s: abi %u, host speaks %u", path, static_cast<unsigned>(desc->abi),
                      static_cast<unsigned>(TW_PLUGIN_ABI));
    if (desc->init && desc->init(host) != 0) return refuse(err, "plugin %s: init failed", path);
    return 0;
}

} // namespace

extern "C" TW_API int tw_plugin_load(tw_host *host, const char *path, tw_buf *err) noexcept {
    if (!host || !path) return -1;
    return tw::guarded(-1, err, "plugin: out of memory", [&] { return load_one(host, path, err); });
}
