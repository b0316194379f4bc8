// Fuzzing the JSON reader: any text is parsed, and every accessor is asked
// about every value of the tree, with keys present and absent and indexes
// inside and past the end. Both escapers must write valid UTF-8 whatever a
// string holds, and a string must read back unchanged when it was valid
// UTF-8 (with each ill-formed sequence replaced otherwise); a text that was
// valid UTF-8 must decode to valid UTF-8 strings (surrogate pairs to one
// character); a string's count is its length, zero bytes included; and a
// number must be exactly what strtod makes of it.
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <locale.h>
#include <string>

#include "fuzz/support.hpp"
#include "fuzz/targets.hpp"
#include "libmcp.h"
#include "platform/json.hpp"
#include "tarnwick.h"

namespace {

using twfuzz::require;

// The escaped form of text, written by one escaper, read back as a JSON
// string: valid UTF-8, text itself when that was valid, and a form the
// escaper leaves as it is (each replacement made once and for all).
void require_round_trip(const char *text, const std::string &escaped, std::string (*escape)(const char *)) {
    require(twfuzz::valid_utf8(escaped), "escaped text is valid UTF-8");
    std::string literal = "\"" + escaped + "\"";
    tw::JsonTree back(mcp_parse(literal.c_str()));
    const char *read = mcp_json_string(back.get());
    require(read != nullptr, "an escaped text reads back as a string");
    if (twfuzz::valid_utf8(text)) require(std::strcmp(read, text) == 0, "valid UTF-8 reads back unchanged");
    require(escape(read) == escaped, "a repaired text escapes to the same form again");
}

std::string mcp_escaped(const char *text) {
    mcp_buf escaped;
    mcp_buf_init(&escaped);
    mcp_json_escape(&escaped, text);
    std::string out = escaped.data ? escaped.data : "";
    mcp_buf_free(&escaped);
    return out;
}

std::string core_escaped(const char *text) {
    tw_buf core{};
    require(tw_json_escape(&core, text) == 0, "tw_json_escape succeeds");
    std::string out = core.data ? core.data : "";
    tw_buf_free(&core);
    return out;
}

// Whether the tree's texts must be valid UTF-8: those of a valid input,
// unless a \u escape takes a byte from 0x80 up among its four characters
// (they are taken whatever they are, so one may take the first byte of a
// character and leave the rest).
bool utf8_input = false;

bool escapes_keep_characters(const std::string &text) {
    for (std::size_t at = text.find("\\u"); at != std::string::npos; at = text.find("\\u", at + 1))
        for (std::size_t k = at + 2; k < at + 6 && k < text.size(); ++k)
            if (static_cast<unsigned char>(text[k]) >= 0x80) return false;
    return true;
}

void check_string(const char *text) {
    if (utf8_input) require(twfuzz::valid_utf8(text), "a valid UTF-8 input decodes to valid UTF-8");
    require_round_trip(text, mcp_escaped(text), mcp_escaped);
    require_round_trip(text, core_escaped(text), core_escaped);
}

// The scalar accessors on one member name; the results only have to be
// consistent with the member the lookup finds.
void check_member(const mcp_json *object, const char *name) {
    const mcp_json *found = mcp_arg(object, name);
    const char *text = mcp_arg_string(object, name);
    require(text == mcp_json_string(found), "mcp_arg_string is mcp_json_string of mcp_arg");
    int32_t as_int = mcp_arg_int(object, name, 42);
    double as_num = mcp_arg_num(object, name, 0.5);
    int32_t as_bool = mcp_arg_bool(object, name, 7);
    if (!found || found->kind != MCP_NUMBER) require(as_int == 42 && as_num == 0.5, "non-numbers give the default");
    if (found && found->kind == MCP_NUMBER && std::fabs(found->number) < 2147483647.0)
        require(as_int == static_cast<int32_t>(found->number), "numbers in range truncate toward zero");
    if (!found || found->kind != MCP_BOOL) require(as_bool == 7, "non-booleans give the default");
    else require(as_bool == 0 || as_bool == 1, "booleans are 0 or 1");
}

void walk(const mcp_json *value) {
    require(value->kind >= MCP_NULL && value->kind <= MCP_OBJECT, "a known kind");
    const char *text = mcp_json_string(value);
    require((text != nullptr) == (value->kind == MCP_STRING), "strings, and only strings, have a text");
    if (text) {
        // An escaped zero byte stops the text as a C string, not its length.
        require(value->count >= std::strlen(text) && text[value->count] == '\0', "a string's count is its length");
        check_string(text);
    }

    const size_t length = mcp_array_len(value);
    require(value->kind == MCP_ARRAY || length == 0, "only arrays have a length");
    require(mcp_array_at(value, length) == nullptr && mcp_array_at(value, SIZE_MAX) == nullptr,
            "indexes past the end give nothing");
    for (size_t i = 0; i < length; ++i) {
        const mcp_json *element = mcp_array_at(value, i);
        require(element != nullptr, "every element exists");
        walk(element);
    }

    require(mcp_arg(value, nullptr) == nullptr, "a NULL name finds nothing");
    check_member(value, "\x01 no such member");
    if (value->kind != MCP_OBJECT) {
        require(mcp_arg(value, "id") == nullptr, "only objects have members");
        return;
    }
    for (size_t i = 0; i < value->count; ++i) {
        const char *key = value->keys[i];
        require(key != nullptr && value->elements[i] != nullptr, "every member has a key and a value");
        const mcp_json *found = mcp_arg(value, key);
        size_t first = 0;
        while (std::strcmp(value->keys[first], key) != 0) ++first;
        require(found == value->elements[first], "lookup finds the first member of a name");
        check_member(value, key);
        check_string(key);
        walk(value->elements[i]);
    }
}

// A number is what strtod reads in the "C" locale, to the bit (the reader
// takes a short cut for plain decimals).
void require_strtod(const char *text, const mcp_json *number) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    double expected = strtod_l(text, nullptr, c_locale);
    require(std::memcmp(&expected, &number->number, sizeof expected) == 0 ||
                (std::isnan(expected) && std::isnan(number->number)),
            "a number is read as strtod reads it");
}

} // namespace

int fuzz_json(const uint8_t *data, size_t size) {
    const std::string text = twfuzz::text_of(data, size);
    utf8_input = twfuzz::valid_utf8(text.c_str()) && escapes_keep_characters(text);
    tw::JsonTree tree(mcp_parse(text.c_str()));
    if (!tree) return 0;
    walk(tree.get());
    if (tree->kind == MCP_NUMBER) require_strtod(text.c_str(), tree.get());
    return 0;
}
