// The lenient JSON reader: a recursive descent over a zero-terminated text
// that builds a tree of mcp_json records, and the function that frees it.
#include "libmcp.h"
#include "libmcp/oom.hpp"
#include "libmcp/reader.hpp"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char *skip_space(const char *p) {
    while (is_space(*p)) ++p;
    return p;
}

// Numbers are read with the "C" locale whatever the process chose, so the
// decimal point is always '.'.
locale_t c_locale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

mcp_json *new_value(int kind) {
    auto *v = static_cast<mcp_json *>(mcp::must_calloc(1, sizeof(mcp_json)));
    v->kind = kind;
    return v;
}

// A growing element (and key) list of a container being read. Element lists
// that cannot grow fail the parse rather than end the process.
struct Members {
    mcp_json *container;
    std::size_t slots = 0;

    bool append(char *key, mcp_json *element) {
        mcp_json *c = container;
        if (c->count == slots) {
            std::size_t more = slots ? slots * 2 : 4;
            if (more > SIZE_MAX / sizeof(void *)) return false;
            void *e = std::realloc(c->elements, more * sizeof(mcp_json *));
            if (!e) return false;
            c->elements = static_cast<mcp_json **>(e);
            if (c->kind == MCP_OBJECT) {
                void *k = std::realloc(c->keys, more * sizeof(char *));
                if (!k) return false;
                c->keys = static_cast<char **>(k);
            }
            slots = more;
        }
        c->elements[c->count] = element;
        if (c->kind == MCP_OBJECT) c->keys[c->count] = key;
        ++c->count;
        return true;
    }
};

void append_utf8(mcp_buf *out, unsigned long v) {
    unsigned char bytes[3];
    std::size_t n;
    if (v < 0x80) {
        bytes[0] = static_cast<unsigned char>(v);
        n = 1;
    } else if (v < 0x800) {
        bytes[0] = static_cast<unsigned char>(0xC0 | (v >> 6));
        bytes[1] = static_cast<unsigned char>(0x80 | (v & 0x3F));
        n = 2;
    } else {
        bytes[0] = static_cast<unsigned char>(0xE0 | ((v >> 12) & 0x0F));
        bytes[1] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
        bytes[2] = static_cast<unsigned char>(0x80 | (v & 0x3F));
        n = 3;
    }
    mcp_buf_add(out, bytes, n);
}

char escaped(char c) {
    switch (c) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return c; // quote, backslash, slash and anything else stand for themselves
    }
}

// Reads a string whose opening quote is at p. Never fails: an unterminated
// string ends at the end of the text. Returns the cursor after it and stores
// the owned, decoded text in *text.
const char *read_string(const char *p, char **text) {
    mcp_buf out;
    mcp_buf_init(&out);
    ++p;
    const char *run = p; // plain bytes are appended in runs
    while (*p && *p != '"') {
        if (*p != '\\') {
            ++p;
            continue;
        }
        mcp_buf_add(&out, run, static_cast<std::size_t>(p - run));
        char c = p[1];
        if (!c) {
            ++p; // a final backslash ends the text
        } else if (c != 'u') {
            char e = escaped(c);
            mcp_buf_add(&out, &e, 1);
            p += 2;
        } else if (!p[2]) {
            p += 2;
        } else if (!p[3] || !p[4] || !p[5]) {
            p += 2; // too short for four digits: the escape is dropped
        } else {
            char digits[5] = {p[2], p[3], p[4], p[5], '\0'};
            append_utf8(&out, std::strtoul(digits, nullptr, 16));
            p += 6;
        }
        run = p;
    }
    mcp_buf_add(&out, run, static_cast<std::size_t>(p - run));
    if (*p == '"') ++p;
    *text = out.data;
    return p;
}

const char *read_value(const char *p, mcp_json **result, int depth);

const char *fail(mcp_json *partial, mcp_json **result) {
    mcp_json_free(partial);
    *result = nullptr;
    return nullptr;
}

const char *read_array(const char *p, mcp_json **result, int depth) {
    mcp_json *array = new_value(MCP_ARRAY);
    Members members{array};
    p = skip_space(p + 1);
    if (*p == ']') {
        *result = array;
        return p + 1;
    }
    for (;;) {
        mcp_json *element;
        p = read_value(p, &element, depth);
        if (!p) return fail(array, result);
        if (!members.append(nullptr, element)) {
            mcp_json_free(element);
            return fail(array, result);
        }
        p = skip_space(p);
        if (*p == ',') {
            p = skip_space(p + 1);
        } else if (*p == ']') {
            *result = array;
            return p + 1;
        } else {
            return fail(array, result);
        }
    }
}

const char *read_object(const char *p, mcp_json **result, int depth) {
    mcp_json *object = new_value(MCP_OBJECT);
    Members members{object};
    p = skip_space(p + 1);
    if (*p == '}') {
        *result = object;
        return p + 1;
    }
    for (;;) {
        p = skip_space(p);
        if (*p != '"') return fail(object, result);
        char *key;
        p = skip_space(read_string(p, &key));
        if (*p != ':') {
            std::free(key);
            return fail(object, result);
        }
        mcp_json *value;
        p = read_value(skip_space(p + 1), &value, depth);
        if (!p || !members.append(key, value)) {
            std::free(key);
            mcp_json_free(value);
            return fail(object, result);
        }
        p = skip_space(p);
        if (*p == ',') {
            ++p;
        } else if (*p == '}') {
            *result = object;
            return p + 1;
        } else {
            return fail(object, result);
        }
    }
}

const char *read_word(const char *p, const char *word, mcp_json *value, mcp_json **result) {
    std::size_t n = std::strlen(word);
    if (std::strncmp(p, word, n) != 0) return fail(value, result);
    *result = value;
    return p + n;
}

const char *read_number(const char *p, mcp_json **result) {
    char *end;
    locale_t loc = c_locale();
    double number = loc ? strtod_l(p, &end, loc) : std::strtod(p, &end);
    if (end == p) return fail(nullptr, result);
    mcp_json *v = new_value(MCP_NUMBER);
    v->number = number;
    *result = v;
    return end;
}

// Reads one value at p (after optional whitespace). Returns the cursor after
// it and the value in *result, or NULL with *result NULL on failure.
const char *read_value(const char *p, mcp_json **result, int depth) {
    *result = nullptr;
    p = skip_space(p);
    switch (*p) {
    case '\0': return nullptr;
    case '"': {
        mcp_json *v = new_value(MCP_STRING);
        p = read_string(p, &v->text);
        *result = v;
        return p;
    }
    case '[':
        if (depth >= mcp::max_depth) return nullptr;
        return read_array(p, result, depth + 1);
    case '{':
        if (depth >= mcp::max_depth) return nullptr;
        return read_object(p, result, depth + 1);
    case 't': {
        mcp_json *v = new_value(MCP_BOOL);
        v->boolean = 1;
        return read_word(p, "true", v, result);
    }
    case 'f': return read_word(p, "false", new_value(MCP_BOOL), result);
    case 'n': return read_word(p, "null", new_value(MCP_NULL), result);
    default: return read_number(p, result);
    }
}

} // namespace

extern "C" MCP_API mcp_json *mcp_parse(const char *text) noexcept {
    if (!text) return nullptr;
    mcp_json *root;
    read_value(text, &root, 0);
    return root;
}

extern "C" MCP_API void mcp_json_free(mcp_json *value) noexcept {
    if (!value) return;
    std::free(value->text);
    for (std::size_t i = 0; i < value->count; ++i) {
        if (value->keys) std::free(value->keys[i]);
        mcp_json_free(value->elements[i]);
    }
    std::free(value->elements);
    std::free(value->keys);
    std::free(value);
}
