// The lenient JSON reader: a recursive descent over a zero-terminated text
// that builds a tree of mcp_json records in one arena per tree, and the
// function that frees it through its root.
#include "libmcp.h"
#include "libmcp/arena.hpp"
#include "libmcp/oom.hpp"
#include "libmcp/plain_run.hpp"
#include "libmcp/reader.hpp"

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace {

using mcp::Arena;

// Space, tab, line feed, vertical tab, form feed and carriage return; most
// bytes asked about are none, which the first comparison settles.
bool is_space(char c) {
    constexpr std::uint64_t spaces = 1ull << ' ' | 1ull << '\t' | 1ull << '\n' | 1ull << '\v' | 1ull << '\f' | 1ull << '\r';
    auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' && (spaces >> byte & 1);
}

const char *skip_space(const char *p) {
    while (is_space(*p)) ++p;
    return p;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the text at p begins with word; no byte past a mismatch is read.
bool spelled(const char *p, const char *word) {
    for (; *word; ++p, ++word)
        if (*p != *word) return false;
    return true;
}

// Numbers are read with the "C" locale whatever the process chose, so the
// decimal point is always '.'.
locale_t c_locale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

// A growing array of pointers, reused for every container of one parse: the
// members of the containers being read are stacked here and copied into the
// arena, at their final count, when the container closes. Its first items
// live in the reader itself, so small documents never allocate for it.
class Stack {
  public:
    Stack() = default;
    Stack(const Stack &) = delete;
    Stack &operator=(const Stack &) = delete;
    ~Stack() {
        if (items_ != inline_) std::free(items_);
    }

    std::size_t size() const { return size_; }
    void *const *from(std::size_t base) const { return items_ + base; }
    void truncate(std::size_t base) { size_ = base; }
    // False when the stack cannot grow: that parse fails.
    bool push(void *item) {
        if (size_ == cap_ && !grow()) return false;
        items_[size_++] = item;
        return true;
    }

  private:
    bool grow() {
        std::size_t more = cap_ * 2;
        if (more > SIZE_MAX / sizeof(void *)) return false;
        void *p = items_ == inline_ ? std::malloc(more * sizeof(void *))
                                    : std::realloc(items_, more * sizeof(void *));
        if (!p) return false;
        if (items_ == inline_) std::memcpy(p, inline_, sizeof inline_);
        items_ = static_cast<void **>(p);
        cap_ = more;
        return true;
    }

    static constexpr std::size_t inline_count = 256;
    void *inline_[inline_count];
    void **items_ = inline_;
    std::size_t size_ = 0, cap_ = inline_count;
};

std::size_t utf8(unsigned long v, char *out) {
    if (v < 0x80) {
        out[0] = static_cast<char>(v);
        return 1;
    }
    if (v < 0x800) {
        out[0] = static_cast<char>(0xC0 | (v >> 6));
        out[1] = static_cast<char>(0x80 | (v & 0x3F));
        return 2;
    }
    if (v < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (v >> 12));
        out[1] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (v & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (v >> 18));
    out[1] = static_cast<char>(0x80 | ((v >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (v & 0x3F));
    return 4;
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

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four characters after a backslash and u, read as strtoul reads them
// in base 16 (which the common case, four hexadecimal digits, spares).
unsigned long hex_value(const char *p) {
    unsigned long v = 0;
    for (int i = 0; i < 4; ++i) {
        int d = hex_digit(p[i]);
        if (d < 0) {
            char digits[5] = {p[0], p[1], p[2], p[3], '\0'};
            return std::strtoul(digits, nullptr, 16);
        }
        v = v * 16 + static_cast<unsigned long>(d);
    }
    return v;
}

bool is_high_surrogate(unsigned long v) { return v >= 0xD800 && v <= 0xDBFF; }
bool is_low_surrogate(unsigned long v) { return v >= 0xDC00 && v <= 0xDFFF; }

// A backslash, u and four more characters before the end of the text at p.
bool full_u_escape(const char *p) { return p[0] == '\\' && p[1] == 'u' && p[2] && p[3] && p[4] && p[5]; }

// The code point of the \u escape at p (one that full_u_escape accepts) and
// the cursor after it. UTF-16 spells characters past U+FFFF as a pair of
// surrogate escapes, which make one character; a surrogate without its
// partner stands for no character and is read as U+FFFD.
unsigned long code_point(const char *p, const char *&next) {
    unsigned long v = hex_value(p + 2);
    next = p + 6;
    if (v > 0xFFFF) return 0xFFFD; // a sign among the four characters wraps strtoul's result
    if (is_high_surrogate(v) && full_u_escape(next)) {
        unsigned long low = hex_value(next + 2);
        if (is_low_surrogate(low)) {
            next += 6;
            return 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
        }
    }
    return is_high_surrogate(v) || is_low_surrogate(v) ? 0xFFFD : v;
}

// The escape at p (a backslash): stores its bytes (at most four, never more
// than it spans) at out and their count in n, and returns the cursor after it.
const char *escape(const char *p, char *out, std::size_t &n) {
    n = 0;
    char c = p[1];
    if (!c) return p + 1; // a final backslash ends the text
    if (c != 'u') {
        out[n++] = escaped(c);
        return p + 2;
    }
    if (!full_u_escape(p)) return p + 2; // too short for four digits: the escape is dropped
    const char *next;
    n = utf8(code_point(p, next), out);
    return next;
}

// The exact value of a plain decimal (an optional minus, at most 15 digits
// with an optional fraction and an optional exponent, which with the
// fraction's digits scales by at most 10^22, nothing that strtod would read
// further), which is what strtod's correctly rounded result is: the digits
// form an exact integer below 2^53, every power of ten up to 10^22 is exact,
// and one multiplication or division of exact values rounds once. False for
// any other form, which strtod then reads.
bool plain_decimal(const char *p, double *number, const char **end) {
    static const double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    constexpr int largest_power = 22;
    bool negative = *p == '-';
    const char *q = p + negative;
    if (!is_digit(*q)) return false;
    std::uint64_t digits = 0;
    int count = 0, scale = 0;
    for (; is_digit(*q); ++q, ++count) digits = digits * 10 + static_cast<unsigned>(*q - '0');
    if (*q == '.') {
        for (++q; is_digit(*q); ++q, ++count, --scale) digits = digits * 10 + static_cast<unsigned>(*q - '0');
    }
    if (count > 15 || *q == 'x' || *q == 'X') return false;
    if (*q == 'e' || *q == 'E') {
        // An exponent without digits is not one: strtod stops before the e.
        const char *e = q + 1;
        bool below = *e == '-';
        if (*e == '-' || *e == '+') ++e;
        if (is_digit(*e)) {
            int exponent = 0;
            for (; is_digit(*e); ++e) {
                if (exponent > largest_power + 15) return false;
                exponent = exponent * 10 + (*e - '0');
            }
            scale += below ? -exponent : exponent;
            q = e;
        }
    }
    if (scale < -largest_power || scale > largest_power) return false;
    // Below 10^15 the digits convert as a signed integer, in one instruction.
    double v = static_cast<double>(static_cast<std::int64_t>(digits));
    if (scale) v = scale < 0 ? v / powers[-scale] : v * powers[scale];
    *number = negative ? -v : v;
    *end = q;
    return true;
}

class Reader {
  public:
    // end: the terminator of the text.
    Reader(Arena &arena, const char *end) : arena_(arena), end_(end) {}

    // Reads one value at p (after optional whitespace). Returns the cursor
    // after it and the value in *result, or NULL on failure.
    const char *value(const char *p, mcp_json **result, int depth) {
        p = skip_space(p);
        switch (*p) {
        case '\0': return nullptr;
        case '"': {
            mcp_json *v = record(MCP_STRING);
            p = string(p, &v->text, &v->count);
            *result = v;
            return p;
        }
        case '[':
            if (depth >= mcp::max_depth) return nullptr;
            return array(p, result, depth + 1);
        case '{':
            if (depth >= mcp::max_depth) return nullptr;
            return object(p, result, depth + 1);
        case 't': {
            if (!spelled(p, "true")) return nullptr;
            *result = record(MCP_BOOL);
            (*result)->boolean = 1;
            return p + 4;
        }
        case 'f':
            if (!spelled(p, "false")) return nullptr;
            *result = record(MCP_BOOL);
            return p + 5;
        case 'n':
            if (!spelled(p, "null")) return nullptr;
            *result = record(MCP_NULL);
            return p + 4;
        default: return number(p, result);
        }
    }

  private:
    mcp_json *record(int kind) {
        auto *v = static_cast<mcp_json *>(arena_.alloc(sizeof(mcp_json), alignof(mcp_json)));
        *v = mcp_json{};
        v->kind = kind;
        return v;
    }

    // The bytes of the string from p (after its opening quote) up to its
    // closing quote or the end of the text, escapes as written.
    std::size_t raw_length(const char *p) const {
        const char *q = p;
        for (;;) {
            while (q < end_ && *q != '"' && *q != '\\') ++q;
            if (*q != '\\') return static_cast<std::size_t>(q - p);
            char bytes[4];
            std::size_t n;
            q = escape(q, bytes, n);
        }
    }

    // Reads a string whose opening quote is at p. Never fails: an
    // unterminated string ends at the end of the text. Returns the cursor
    // after it and stores the decoded text in *out and, when length is not
    // null, its byte count there (an escaped zero byte does not end it).
    const char *string(const char *p, char **out, std::size_t *length = nullptr) {
        // The text is decoded as it is read, straight into the arena.
        // Decoding never lengthens a string, so the rest of the text bounds
        // the room it needs; when the arena has less, the string is measured
        // first and room made for it and the bytes copy_plain_run may write
        // past it.
        ++p;
        std::size_t room;
        char *decoded = arena_.spare(room);
        if (room <= static_cast<std::size_t>(end_ - p) && !(decoded = arena_.reserve(raw_length(p) + 16)))
            mcp::out_of_memory();
        char *d = decoded;
        for (;;) {
            std::size_t n = mcp::copy_plain_run(p, end_, d);
            p += n;
            d += n;
            if (*p != '\\') break;
            // Escaped file contents hold escapes in a row (\\\" for a quote
            // escaped twice): those are decoded here, without a block copy
            // of no bytes between them.
            do {
                p = escape(p, d, n);
                d += n;
            } while (*p == '\\');
        }
        *d = '\0';
        std::size_t size = static_cast<std::size_t>(d - decoded);
        arena_.take(size + 1);
        *out = decoded;
        if (length) *length = size;
        return *p == '"' ? p + 1 : p;
    }

    const char *number(const char *p, mcp_json **result) {
        double number;
        const char *end;
        if (!plain_decimal(p, &number, &end)) {
            char *e;
            locale_t loc = c_locale();
            number = loc ? strtod_l(p, &e, loc) : std::strtod(p, &e);
            if (e == p) return nullptr;
            end = e;
        }
        *result = record(MCP_NUMBER);
        (*result)->number = number;
        return end;
    }

    // Moves the members stacked since base into the container's lists: an
    // array's elements, or an object's keys and values, stacked in pairs,
    // into one allocation.
    bool close(mcp_json *container, std::size_t base) {
        std::size_t stacked = stack_.size() - base;
        void *const *items = stack_.from(base);
        auto *lists = static_cast<void **>(arena_.try_alloc(stacked * sizeof(void *), alignof(void *)));
        if (!lists) return false;
        if (container->kind == MCP_ARRAY) {
            std::memcpy(lists, items, stacked * sizeof(void *));
            container->elements = reinterpret_cast<mcp_json **>(lists);
            container->count = stacked;
        } else {
            std::size_t count = stacked / 2;
            void **keys = lists, **values = lists + count;
            for (std::size_t i = 0; i < count; ++i) {
                keys[i] = items[2 * i];
                values[i] = items[2 * i + 1];
            }
            container->keys = reinterpret_cast<char **>(keys);
            container->elements = reinterpret_cast<mcp_json **>(values);
            container->count = count;
        }
        stack_.truncate(base);
        return true;
    }

    // Containers are read out of line, so that reading a scalar, which most
    // values are, costs a small call.
    [[gnu::noinline]] const char *array(const char *p, mcp_json **result, int depth) {
        mcp_json *array = record(MCP_ARRAY);
        p = skip_space(p + 1);
        if (*p == ']') {
            *result = array;
            return p + 1;
        }
        std::size_t base = stack_.size();
        for (;;) {
            mcp_json *element;
            p = value(p, &element, depth);
            if (!p || !stack_.push(element)) return nullptr;
            p = skip_space(p);
            if (*p == ',') {
                p = skip_space(p + 1);
            } else if (*p == ']') {
                if (!close(array, base)) return nullptr;
                *result = array;
                return p + 1;
            } else {
                return nullptr;
            }
        }
    }

    [[gnu::noinline]] const char *object(const char *p, mcp_json **result, int depth) {
        mcp_json *object = record(MCP_OBJECT);
        p = skip_space(p + 1);
        if (*p == '}') {
            *result = object;
            return p + 1;
        }
        std::size_t base = stack_.size();
        for (;;) {
            p = skip_space(p);
            if (*p != '"') return nullptr;
            char *key;
            p = skip_space(string(p, &key));
            if (*p != ':') return nullptr;
            mcp_json *member;
            p = value(p + 1, &member, depth);
            if (!p || !stack_.push(key) || !stack_.push(member)) return nullptr;
            p = skip_space(p);
            if (*p == ',') {
                ++p;
            } else if (*p == '}') {
                if (!close(object, base)) return nullptr;
                *result = object;
                return p + 1;
            } else {
                return nullptr;
            }
        }
    }

    Arena &arena_;
    const char *const end_;
    Stack stack_;
};

} // namespace

extern "C" MCP_API mcp_json *mcp_parse(const char *text) noexcept {
    if (!text) return nullptr;
    std::size_t length = std::strlen(text);
    mcp::Tree *tree = mcp::Tree::create(length);
    mcp_json *root;
    if (!Reader(tree->arena, text + length).value(text, &root, 0)) {
        mcp::Tree::destroy(tree); // the partial tree goes with its arena
        return nullptr;
    }
    // The root record lives in the tree's header, where mcp_json_free finds
    // the arena; its children stay where they were read.
    tree->root = *root;
    return &tree->root;
}

extern "C" MCP_API void mcp_json_free(mcp_json *value) noexcept {
    if (value) mcp::Tree::destroy(mcp::Tree::of(value));
}
