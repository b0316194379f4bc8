// Accessors that pick members, elements and scalars out of a parsed tree.
// They never copy and never fail: wrong kinds give NULL, 0 or the default.
#include "libmcp.h"

#include <cstring>

extern "C" MCP_API mcp_json *mcp_arg(const mcp_json *value, const char *name) noexcept {
    if (!value || !name || value->kind != MCP_OBJECT) return nullptr;
    for (size_t i = 0; i < value->count; ++i)
        if (std::strcmp(value->keys[i], name) == 0) return value->elements[i];
    return nullptr;
}

extern "C" MCP_API const char *mcp_json_string(const mcp_json *value) noexcept {
    return value && value->kind == MCP_STRING ? value->text : nullptr;
}

extern "C" MCP_API const char *mcp_arg_string(const mcp_json *value, const char *name) noexcept {
    return mcp_json_string(mcp_arg(value, name));
}

extern "C" MCP_API int32_t mcp_arg_int(const mcp_json *value, const char *name, int32_t def) noexcept {
    const mcp_json *m = mcp_arg(value, name);
    if (!m || m->kind != MCP_NUMBER) return def;
    double n = m->number;
    // Outside the int32 range (and for NaN) the result is what the processor's
    // truncating conversion gives; stated here without undefined behaviour.
    if (!(n > -2147483649.0 && n < 2147483648.0)) return INT32_MIN;
    return static_cast<int32_t>(n);
}

extern "C" MCP_API double mcp_arg_num(const mcp_json *value, const char *name, double def) noexcept {
    const mcp_json *m = mcp_arg(value, name);
    return m && m->kind == MCP_NUMBER ? m->number : def;
}

extern "C" MCP_API int32_t mcp_arg_bool(const mcp_json *value, const char *name, int32_t def) noexcept {
    const mcp_json *m = mcp_arg(value, name);
    return m && m->kind == MCP_BOOL ? m->boolean : def;
}

extern "C" MCP_API size_t mcp_array_len(const mcp_json *value) noexcept {
    return value && value->kind == MCP_ARRAY ? value->count : 0;
}

extern "C" MCP_API mcp_json *mcp_array_at(const mcp_json *value, size_t index) noexcept {
    return value && value->kind == MCP_ARRAY && index < value->count ? value->elements[index] : nullptr;
}
