// The ordered tool registry: insertion order is what the model sees, and
// lookups return the first match.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tarnwick.h"

// Holds tools by value in one array that grows 8, 16, 32 and is searched by strcmp, so each tool
// needs a non-null name. A pointer from tw_registry_find points into that array: an add that grows
// it, or tw_registry_free, leaves the pointer stale.
extern "C" TW_API int tw_registry_add(tw_registry *registry, tw_tool tool) noexcept {
    if (registry->count == registry->cap) {
        size_t slots = registry->count ? registry->count * 2 : 8;
        if (registry->count > SIZE_MAX / 2 || slots > SIZE_MAX / sizeof(tw_tool)) {
            errno = ENOMEM;
            return -1;
        }
        auto *tools = static_cast<tw_tool *>(std::realloc(registry->tools, slots * sizeof(tw_tool)));
        // A failed realloc leaves the old array in place, so the registry stays usable.
        if (!tools) return -1;
        registry->tools = tools;
        registry->cap = slots;
    }
    registry->tools[registry->count++] = tool;
    return 0;
}

extern "C" TW_API tw_tool *tw_registry_find(const tw_registry *registry, const char *name) noexcept {
    if (!name) return nullptr;
    for (size_t i = 0; i < registry->count; ++i)
        if (std::strcmp(registry->tools[i].name, name) == 0) return &registry->tools[i];
    return nullptr;
}

extern "C" TW_API size_t tw_registry_count(const tw_registry *registry) noexcept { return registry->count; }

extern "C" TW_API void tw_registry_free(tw_registry *registry) noexcept {
    if (!registry) return;
    // Only the array is released; whatever the tools point to is not freed here.
    std::free(registry->tools);
    *registry = tw_registry{};
}
