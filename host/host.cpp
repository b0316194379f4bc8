// The host record that plugins register into: its lifetime, accessors, the
// turn counter, tools, the note, compactors and named transports.
#include <cstdlib>
#include <cstring>

#include "host/lock.hpp"
#include "host/widget.hpp"
#include "platform/field.hpp"

// Creates, serves and frees the host record. Tools are passed on to the registry, while compactors
// and transports fill fixed arrays, and their add functions return -1 for missing input or a full
// array. tw_host_turn() advances the counter that tw_host_compact() hands to the compactors. The
// host lock is held for adding tools and setting the note; the accessors, counters, compactors and
// transports are used without it.
extern "C" TW_API uint32_t tw_host_abi(void) noexcept { return TW_PLUGIN_ABI; }

extern "C" TW_API tw_host *tw_host_new(tw_registry *registry, void *context_a, void *context_b) noexcept {
    // Zeroed memory makes the counts 0 and the remaining pointers null, so the arrays start out
    // empty.
    auto *host = static_cast<tw_host *>(std::calloc(1, sizeof(tw_host)));
    if (!host) return nullptr;
    host->registry = registry;
    host->context_a = context_a;
    host->context_b = context_b;
    pthread_mutex_init(&host->lock, nullptr);
    return host;
}

extern "C" TW_API void tw_host_free(tw_host *host) noexcept {
    if (!host) return;
    // Refresh callbacks receive the host, so their threads must have ended before its lock and
    // memory go.
    tw::stop_widgets(*host);
    pthread_mutex_destroy(&host->lock);
    std::free(host);
}

extern "C" TW_API tw_registry *tw_host_registry(const tw_host *host) noexcept {
    return host ? host->registry : nullptr;
}

extern "C" TW_API tw_config *tw_host_config(const tw_host *host) noexcept {
    return host ? host->config : nullptr;
}

extern "C" TW_API void tw_host_set_config(tw_host *host, tw_config *config) noexcept {
    if (host) host->config = config;
}

extern "C" TW_API void tw_host_turn(tw_host *host) noexcept {
    if (host) ++host->turns;
}

extern "C" TW_API int tw_host_add_tool(tw_host *host, const tw_tool *tool) noexcept {
    if (!host || !host->registry || !tool || !tool->name || !tool->handler) return -1;
    tw::MutexHold hold(host->lock);
    return tw_registry_add(host->registry, *tool);
}

extern "C" TW_API int tw_host_note(tw_host *host, const char *text) noexcept {
    if (!host || !text) return -1;
    tw::MutexHold hold(host->lock);
    tw::copy_field(host->note, text);
    return 0;
}

extern "C" TW_API int tw_host_add_compactor(tw_host *host, const tw_compactor *compactor) noexcept {
    if (!host || !compactor || !compactor->name || !compactor->compact) return -1;
    if (host->compactor_count >= TW_HOST_MAX_COMPACTORS) return -1;
    // The pointer is stored, not a copy: the descriptor must stay valid for as long as the host
    // may compact.
    host->compactors[host->compactor_count++] = compactor;
    return 0;
}

// Every compactor runs every time, in registration order, so a later one
// sees what an earlier one left.
extern "C" TW_API int tw_host_compact(tw_host *host, tw_conv *conv, size_t budget) noexcept {
    if (!host || !conv) return 0;
    int compacted = 0;
    for (size_t i = 0; i < host->compactor_count; ++i) {
        const tw_compactor *c = host->compactors[i];
        // A positive result counts as a compaction, a negative one as a failure, and 0 as neither;
        // a failure does not stop the later compactors. Results of 1, 0 and -1 raise both counters
        // by one and make the call return 1.
        int r = c->compact(host, conv, budget, host->turns);
        if (r > 0) {
            ++host->compactions;
            compacted = 1;
        } else if (r < 0) {
            ++host->compaction_failures;
        }
    }
    return compacted;
}

extern "C" TW_API uint64_t tw_host_compaction_stats(const tw_host *host, uint64_t *compactions,
                                                    uint64_t *failures, uint32_t *turns) noexcept {
    // Each output pointer may be null, and a null host yields zeros.
    if (compactions) *compactions = host ? host->compactions : 0;
    if (failures) *failures = host ? host->compaction_failures : 0;
    if (turns) *turns = host ? host->turns : 0;
    return host ? host->compactions : 0;
}

extern "C" TW_API const tw_transport *tw_host_transport(const tw_host *host, const char *name) noexcept {
    if (!host || !name) return nullptr;
    // The result points into the host's own array, so it must not be used after the host is freed.
    for (size_t i = 0; i < host->transport_count; ++i)
        if (std::strcmp(host->transports[i].name, name) == 0) return &host->transports[i].transport;
    return nullptr;
}

extern "C" TW_API int tw_host_add_transport(tw_host *host, const char *name, tw_transport transport) noexcept {
    if (!host || !name || !transport.send) return -1;
    // A taken name is refused because the lookup returns the first match, so a second entry could
    // never be reached.
    if (host->transport_count >= TW_HOST_MAX_TRANSPORTS || tw_host_transport(host, name)) return -1;
    tw_transport_slot &slot = host->transports[host->transport_count++];
    tw::copy_field(slot.name, name);
    slot.transport = transport;
    return 0;
}
