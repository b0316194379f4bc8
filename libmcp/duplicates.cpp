// The duplicate-key walk: each object's keys sorted once (an object may hold
// a million members, so no pairwise comparison), then its children.
#include "libmcp/duplicates.hpp"
#include "libmcp/oom.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// The repeated key of one object that comes second earliest in document
// order, or NULL.
const char *repeated_member(const mcp_json *object) noexcept {
    if (object->count < 2) return nullptr;
    auto *order = static_cast<std::size_t *>(mcp::must_calloc(object->count, sizeof(std::size_t)));
    for (std::size_t i = 0; i < object->count; ++i) order[i] = i;
    char **keys = object->keys;
    std::sort(order, order + object->count, [keys](std::size_t a, std::size_t b) {
        int c = std::strcmp(keys[a], keys[b]);
        return c != 0 ? c < 0 : a < b;
    });
    std::size_t first_repeat = object->count;
    for (std::size_t i = 1; i < object->count; ++i)
        if (std::strcmp(keys[order[i - 1]], keys[order[i]]) == 0) first_repeat = std::min(first_repeat, order[i]);
    std::free(order);
    return first_repeat < object->count ? keys[first_repeat] : nullptr;
}

} // namespace

namespace mcp {

const char *duplicate_key(const mcp_json *value, const mcp_json *skip) noexcept {
    if (!value || value == skip || (value->kind != MCP_OBJECT && value->kind != MCP_ARRAY)) return nullptr;
    if (value->kind == MCP_OBJECT)
        if (const char *key = repeated_member(value)) return key;
    for (std::size_t i = 0; i < value->count; ++i)
        if (const char *key = duplicate_key(value->elements[i], skip)) return key;
    return nullptr;
}

bool repeats(const mcp_json *object, const char *name) noexcept {
    std::size_t seen = 0;
    for (std::size_t i = 0; object && object->kind == MCP_OBJECT && i < object->count && seen < 2; ++i)
        seen += std::strcmp(object->keys[i], name) == 0;
    return seen > 1;
}

} // namespace mcp
