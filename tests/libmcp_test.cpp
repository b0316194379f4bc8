// Tests of libmcp: its buffer and escaper, the lenient JSON reader and its
// accessors, and the stdio MCP server (through mcp_handle and the line loop).
#include "libmcp.h"
#include "libmcp/reader.hpp"
#include "libmcp/server.hpp"
#include "platform/child.hpp"
#include "platform/file.hpp"
#include "fixtures/run.hpp"
#include "fixtures/testenv.hpp"
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/resource.h>

namespace {

using Json = tw::JsonTree;

// The wrapper owns the parsed tree and frees it at the end of its scope. A failed parse leaves it
// holding null, so tests check get() before they look inside.
Json parse(const std::string &text) { return Json(mcp_parse(text.c_str())); }

// Data is still null if nothing was ever added, hence the fallback to an empty literal. The length
// is passed along so that the result does not stop at a zero byte.
std::string escaped(const char *text) {
    mcp_buf buf;
    mcp_buf_init(&buf);
    mcp_json_escape(&buf, text);
    std::string out(buf.data ? buf.data : "", buf.length);
    mcp_buf_free(&buf);
    return out;
}

// ---------------------------------------------------------------- buffer

TEST(McpBuf, GrowsByDoublingFrom256) {
    // Capacity is 256 doubled until it holds the bytes and a terminator: 255 + 1 still fits 256,
    // while 256 + 1 needs 512. In the last row the first 1000 bytes take 1024, and the total of
    // 2000 + 1 then takes 2048.
    struct Case {
        size_t first, second, capacity;
    } cases[] = {{0, 0, 256}, {255, 0, 256}, {256, 0, 512}, {300, 0, 512}, {200, 100, 512}, {1000, 1000, 2048}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.second));
        mcp_buf buf;
        mcp_buf_init(&buf);
        // Initialising allocates nothing; the first add does.
        EXPECT_EQ(buf.data, nullptr);
        std::string bytes(c.first + c.second, 'x');
        // With 0+0 this position is the string's own terminator, and storing a zero there changes
        // nothing.
        bytes[0] = '\0'; // zero bytes are copied like any other
        mcp_buf_add(&buf, bytes.data(), c.first);
        mcp_buf_add(&buf, bytes.data() + c.first, c.second);
        ASSERT_NE(buf.data, nullptr); // even 0 bytes allocate
        EXPECT_EQ(buf.capacity, c.capacity);
        EXPECT_EQ(buf.length, c.first + c.second);
        // Compared by length, since the leading zero byte would end a C string at once.
        EXPECT_EQ(std::string(buf.data, buf.length), bytes);
        // The terminator follows the contents and is not counted in length, so data can be used as
        // a C string after any add.
        EXPECT_EQ(buf.data[buf.length], '\0');
        mcp_buf_free(&buf);
        // Freeing also resets the fields, so no dangling pointer stays behind in the struct.
        EXPECT_EQ(buf.data, nullptr);
        EXPECT_EQ(buf.capacity, 0u);
    }
}

TEST(McpBuf, PrintfAppendsShortAndLongResults) {
    mcp_buf buf;
    mcp_buf_init(&buf);
    mcp_buf_puts(&buf, "a");
    mcp_buf_printf(&buf, "%d-%s", 7, "x");
    EXPECT_STREQ(buf.data, "a7-x");
    // 600 characters do not fit the stack area, so this result takes the other path, and it must
    // still be appended whole after the four bytes already there.
    std::string long_text(600, 'y');
    mcp_buf_printf(&buf, "%s", long_text.c_str());
    EXPECT_EQ(buf.length, 604u);
    EXPECT_EQ(std::string(buf.data + 4), long_text);
    // 511 characters and the terminator make 512 bytes. One character more would leave the short
    // path, so this is where an off-by-one would cut the last letter.
    std::string exact(511, 'z'); // the largest result that fits the stack area
    mcp_buf_printf(&buf, "%s", exact.c_str());
    EXPECT_EQ(buf.length, 604u + 511u);
    mcp_buf_free(&buf);
}

TEST(McpEscape, EscapesQuotesBackslashesAndControlBytes) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"", ""},
        {"plain/text", "plain/text"},
        {"\"\\\t\x01\xc3\xa9", "\\\"\\\\\\t\\u0001\xc3\xa9"},
        {"\n\r\b\f\x1f\x7f", "\\n\\r\\u0008\\u000c\\u001f\x7f"},
        {"\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
        // Each ill-formed sequence becomes one U+FFFD: a Latin-1 byte, a
        // character cut short, an overlong form, a surrogate, a code point
        // past U+10FFFF.
        {"caf\xe9!", "caf\xef\xbf\xbd!"},
        {"\xe2\x82\"", "\xef\xbf\xbd\\\""},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xed\xa0\xbd", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xf0\x9f\x98", "\xef\xbf\xbd"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(escaped(c.in), c.out);
    }
    // A null text adds nothing and is no error.
    EXPECT_EQ(escaped(nullptr), "");
}

// ---------------------------------------------------------------- reader

TEST(McpParse, AcceptsAndRejectsExactlyTheLenientGrammar) {
    // The reader takes one value and ignores what follows, so "{} word" and "trueish" pass. At the
    // top level a string may lack its closing quote, but inside an array or object the same string
    // fails, because the closing bracket is then missing too. Numbers are as loose as strtod's,
    // yet words are matched with their case: "NaN" is a number and "nan" is nothing.
    struct Case {
        const char *text;
        int kind; // -1: the parse fails
    } cases[] = {
        {"", -1},
        {"   ", -1},
        {"{} word", MCP_OBJECT},
        {"  [1,2]", MCP_ARRAY},
        {"\"\"", MCP_STRING},
        {"\"abc", MCP_STRING},
        {"[\"abc", -1},
        {"{\"k\":\"abc", -1},
        {"[1,]", -1},
        {"[,1]", -1},
        {"[1,,2]", -1},
        {"[1 2]", -1},
        {"[1", -1},
        {"{\"a\":1,}", -1},
        {"{a:1}", -1},
        {"{\"a\" 1}", -1},
        {"{\"a\":}", -1},
        {"{\"a\":1", -1},
        {"{,}", -1},
        {" \t\n\v\f\r[ \v ]", MCP_ARRAY},
        {"\xc2\xa0[]", -1}, // a non-breaking space is not whitespace
        {"NaN", MCP_NUMBER},
        {"Infinity", MCP_NUMBER},
        {"+5", MCP_NUMBER},
        {".5", MCP_NUMBER},
        {"5.", MCP_NUMBER},
        {"007", MCP_NUMBER},
        {"0x1F", MCP_NUMBER},
        {"123abc", MCP_NUMBER},
        {"nan", -1},
        {"tru", -1},
        {"nul", -1},
        {"fals", -1},
        {"trueish", MCP_BOOL},
        {"true false", MCP_BOOL},
        {"null", MCP_NULL},
        {"]", -1},
        {"-", -1},
        {"{\"a\" : [ {\"b\" : null} , \"c\" ] }", MCP_OBJECT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Json v = parse(c.text);
        if (c.kind < 0) {
            EXPECT_EQ(v.get(), nullptr);
        } else {
            // An assertion rather than an expectation, because the next line follows the pointer.
            ASSERT_NE(v.get(), nullptr);
            EXPECT_EQ(v->kind, c.kind);
        }
    }
    EXPECT_EQ(mcp_parse(nullptr), nullptr);
}

TEST(McpParse, NumbersFollowTheStandardConversion) {
    // An explicit plus sign, a bare leading point and hexadecimal are read as strtod reads them.
    // Text after the number is left alone, so "123abc" is 123, and a value too large for a double
    // becomes infinity.
    struct Case {
        const char *text;
        double value;
    } cases[] = {{"+5", 5}, {".5", 0.5}, {"0x1F", 31}, {"123abc", 123}, {"-2.5e2", -250}, {"1e400", HUGE_VAL}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Json v = parse(c.text);
        ASSERT_NE(v.get(), nullptr);
        EXPECT_EQ(v->number, c.value);
    }
    // NaN is unequal to itself, so it cannot go through the table above.
    EXPECT_TRUE(std::isnan(parse("NaN")->number));

    // Plain decimals take a shortcut past strtod; it must give the same bits.
    const char *plain[] = {"0",        "-0",     "-0.0",         "0.1",
                           "-2.718281", "5.",    "5.e3",         "007",
                           "1e5",      "0.000001", "123456789012345", "1234567890123456",
                           "9007199254740993", "3.14159265358979", "0.30000000000000004", "-99.5]",
                           // and so do exponents, within 10^22 and past it
                           "12.5e-7", "-123e-8", "1.5E+3", "1e22", "1e23", "9e-22", "1.1e-22", "4.2e-23",
                           "123456789012345e22", "1e0000000000000000000007", "1e", "2E+", "3e-]", "5e1x"};
    // 10^22 is the largest power of ten a double holds exactly, which is why the list has
    // exponents on both sides of it. 9007199254740993 is 2^53 + 1, which no double can hold, so
    // rounding shows. An exponent without digits is not part of the number: "1e" reads as 1 and
    // "3e-]" as 3.
    for (const char *text : plain) {
        SCOPED_TRACE(text);
        Json v = parse(text);
        ASSERT_NE(v.get(), nullptr);
        double expected = std::strtod(text, nullptr);
        // The bytes are compared because == would take -0.0 for 0.0 and miss a lost sign.
        EXPECT_EQ(std::memcmp(&v->number, &expected, sizeof expected), 0) << v->number << " != " << expected;
    }
}

TEST(McpParse, DecodesStringEscapes) {
    struct Case {
        const char *text;
        std::string decoded; // as a reader of the text sees it (up to a zero byte)
    } cases[] = {
        {"\"\\u00e9\"", "\xc3\xa9"},
        {"\"\\u20ac\"", "\xe2\x82\xac"},
        {"\"\\u0041\"", "A"},
        // A surrogate pair is one character; a surrogate without its
        // partner is none, and reads as U+FFFD.
        {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"},
        {"\"\\uDBFF\\uDFFF\"", "\xf4\x8f\xbf\xbf"},
        {"\"\\ud83dx\"", "\xef\xbf\xbdx"},
        {"\"\\ude00\\ud83d\"", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\"\\ud83d\\u0041\"", "\xef\xbf\xbd" "A"},
        {"\"\\ud83d\\ud83d\\ude00\"", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
        {"\"\\ud83d\\ude", "\xef\xbf\xbd" "de"},
        {"\"a\\u0000b\"", "a"},
        {"\"\\q\\'\\/\"", "q'/"},
        {"\"\\\"\\\\\\b\\f\\n\\r\\t\"", "\"\\\b\f\n\r\t"},
        {"\"raw\ttab\nline\xff\"", "raw\ttab\nline\xff"},
        {"\"end\\", "end"},
        {"\"end\\u", "end"},
        {"\"x\\u12", "x12"},
        {"\"x\\u12\"", "x12"},
        {"\"\\u00zz\"", ""}, // four characters consumed, no digit gives 0
        {"\"\\u4Z00\"", "\x04"},
        {"\"x\\u12\\\"ab\"", "x\x12" "ab"}, // the four characters may hold a quote
        {"\"a\\u12\\\"", "a\x12"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Json v = parse(c.text);
        ASSERT_NE(v.get(), nullptr);
        // A string node must have a text even when it decodes to nothing, so null is kept apart
        // from empty.
        ASSERT_NE(mcp_json_string(v.get()), nullptr);
        EXPECT_EQ(std::string(mcp_json_string(v.get())), c.decoded);
    }
}

TEST(McpParse, TreeOwnsItsTextsAndKeepsMemberOrder) {
    std::string text = "{\"k\":1,\"s\":\"one\",\"k\":2,\"\":[true,{}]}";
    Json v = parse(text);
    // parse hands over this string's own bytes without copying, so overwriting them would show up
    // in any text of the tree that still pointed there.
    text.assign(text.size(), 'X'); // the tree must not point into the input
    ASSERT_NE(v.get(), nullptr);
    // Both members named "k" are counted and kept. keys and elements run in parallel, so
    // elements[2] is the value of the second "k".
    ASSERT_EQ(v->count, 4u);
    EXPECT_STREQ(v->keys[0], "k");
    EXPECT_STREQ(v->keys[2], "k");
    EXPECT_EQ(v->elements[2]->number, 2);
    EXPECT_EQ(mcp_arg_int(v.get(), "k", 0), 1); // the first duplicate wins
    EXPECT_STREQ(mcp_arg_string(v.get(), "s"), "one");
    // The empty string is an ordinary key and is found like the others, unlike a null name, which
    // finds nothing.
    const mcp_json *list = mcp_arg(v.get(), "");
    ASSERT_EQ(mcp_array_len(list), 2u);
    EXPECT_EQ(mcp_array_at(list, 0)->boolean, 1);
    EXPECT_EQ(mcp_array_at(list, 1)->kind, MCP_OBJECT);
}

TEST(McpParse, LargeTreesOutgrowTheirFirstBlock) {
    // Small numbers make records many times the size of their text, so the
    // escaped strings among them are read where the arena has less room
    // than the rest of the text as well as where it has more; a long
    // escaped string needs a block of its own.
    std::string numbers = "[";
    // Decodes to q, a quote, an accented e, an emoji and a backslash. The comma after the closing
    // quote is part of the piece, so it can be appended like a number.
    const std::string escaped = "\"q\\\"\\u00e9\\ud83d\\ude00\\\\\",";
    // Every hundredth element, from index 50 on, is the escaped string: 1000 of them among the
    // 100000. The others are the last digit of their index, which makes element 99999 a 9.
    for (int i = 0; i < 100000; ++i) numbers += i % 100 == 50 ? escaped : std::to_string(i % 10) + ",";
    std::string long_text(300000, 'a');
    // The object comes last, at index 100000, and takes the place after the final comma, which
    // would otherwise be refused. That makes 100001 elements.
    numbers += "{\"k\":\"" + long_text + "\\u00e9\"}]";
    Json v = parse(numbers);
    ASSERT_NE(v.get(), nullptr);
    ASSERT_EQ(mcp_array_len(v.get()), 100001u);
    EXPECT_EQ(mcp_array_at(v.get(), 99999)->number, 9);
    // The same steps as in the building loop, 50, 150, 250 and so on, so each string is read back
    // after the whole tree has been built.
    for (size_t i = 50; i < 100000; i += 100)
        ASSERT_STREQ(mcp_json_string(mcp_array_at(v.get(), i)), "q\"\xc3\xa9\xf0\x9f\x98\x80\\") << i;
    EXPECT_EQ(mcp_arg_string(mcp_array_at(v.get(), 100000), "k"), long_text + "\xc3\xa9");
}

TEST(McpParse, NestingIsBoundedInsteadOfExhaustingTheStack) {
    // Builds a well-formed text with the given number of levels around a 0, so a refusal can come
    // from the depth alone.
    auto nested = [](const char *open, const char *close, size_t depth) {
        std::string s;
        for (size_t i = 0; i < depth; ++i) s += open;
        s += "0";
        for (size_t i = 0; i < depth; ++i) s += close;
        return s;
    };
    const size_t limit = mcp::max_depth;
    // The limit itself is allowed and one level more is not. Objects count just like arrays.
    EXPECT_NE(parse(nested("[", "]", limit)).get(), nullptr);
    EXPECT_EQ(parse(nested("[", "]", limit + 1)).get(), nullptr);
    EXPECT_NE(parse(nested("{\"a\":", "}", limit)).get(), nullptr);
    EXPECT_EQ(parse(nested("{\"a\":", "}", limit + 1)).get(), nullptr);
    EXPECT_EQ(parse(nested("[", "]", 100000)).get(), nullptr);
    // Each repetition opens an array and an object, so this too is 100000 levels deep; mixing the
    // two kinds must not get around the limit.
    EXPECT_EQ(parse(nested("[{\"a\":", "}]", 50000)).get(), nullptr);
    // This text is malformed as well as deep. What counts is that the reader returns at all and
    // does not go down 100000 calls first.
    EXPECT_EQ(parse(std::string(100000, '[')).get(), nullptr);
}

TEST(McpAccessors, GiveDefaultsForWrongKinds) {
    Json v = parse("{\"f\":3.7,\"n\":-3.7,\"s\":\"12\",\"t\":true,\"z\":false,\"one\":1,"
                   "\"h\":\"1.5\",\"nul\":null,\"a\":[1],\"o\":{},\"big\":1e10}");
    ASSERT_NE(v.get(), nullptr);
    // The defaults 99, 0.25 and -5 match no value in the object, so a default cannot be mistaken
    // for a value that was read. Integers are cut towards zero, 3.7 to 3 and -3.7 to -3, and 1e10,
    // which no int32_t can hold, gives INT32_MIN. Nothing is converted between kinds: the string
    // "12" is no number and the number 1 no boolean.
    struct Case {
        const char *name;
        int32_t as_int;
        double as_num;
        int32_t as_bool;
    } cases[] = {
        {"f", 3, 3.7, -5},   {"n", -3, -3.7, -5},  {"s", 99, 0.25, -5}, {"t", 99, 0.25, 1},
        {"z", 99, 0.25, 0},  {"one", 1, 1, -5},    {"h", 99, 0.25, -5}, {"nul", 99, 0.25, -5},
        {"a", 99, 0.25, -5}, {"o", 99, 0.25, -5},  {"missing", 99, 0.25, -5},
        {"big", INT32_MIN, 1e10, -5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mcp_arg_int(v.get(), c.name, 99), c.as_int);
        EXPECT_EQ(mcp_arg_num(v.get(), c.name, 0.25), c.as_num);
        EXPECT_EQ(mcp_arg_bool(v.get(), c.name, -5), c.as_bool);
    }
    // A wrong kind and a missing member both give null here, so a caller cannot tell them apart by
    // this accessor.
    EXPECT_EQ(mcp_arg_string(v.get(), "f"), nullptr);
    EXPECT_EQ(mcp_arg(v.get(), nullptr), nullptr);
    EXPECT_EQ(mcp_arg(nullptr, "f"), nullptr);
    EXPECT_EQ(mcp_json_string(nullptr), nullptr);
    // The object has members, but as an array its length is 0, so a loop over the wrong kind
    // simply does not run.
    EXPECT_EQ(mcp_array_len(v.get()), 0u);
    EXPECT_EQ(mcp_array_len(nullptr), 0u);
    Json list = parse("[1,2]");
    EXPECT_EQ(mcp_arg(list.get(), "f"), nullptr);
    EXPECT_NE(mcp_array_at(list.get(), 1), nullptr);
    // An index equal to the length is already outside and gives null.
    EXPECT_EQ(mcp_array_at(list.get(), 2), nullptr);
    EXPECT_EQ(mcp_array_at(v.get(), 0), nullptr);
    EXPECT_EQ(mcp_array_at(nullptr, 0), nullptr);
    mcp_json_free(nullptr);
}

// ---------------------------------------------------------------- stdio server

struct Calls {
    std::string last_args;
    void *user_data = nullptr;
};

// Records what reached it and sends the text back. The text may be null here, and the reply is
// then expected to carry an empty string.
void echo_tool(mcp_reply *reply, const mcp_json *args, void *user) {
    auto *calls = static_cast<Calls *>(user);
    // Stores the pointer exactly as received, so the test can check that the server passed its
    // user data through unchanged.
    calls->user_data = user;
    const char *text = mcp_arg_string(args, "text");
    calls->last_args = text ? text : "<none>";
    mcp_reply_text(reply, text);
}
// Replies twice to show that the first reply stands and the second is dropped. mcp_reply_json
// sends the JSON as escaped text inside the content list.
void twice_tool(mcp_reply *reply, const mcp_json *, void *) {
    mcp_reply_json(reply, "{\"a\":1}");
    mcp_reply_raw(reply, "{\"second\":true}");
}
// The raw reply becomes the result itself, without the content list around it.
void raw_tool(mcp_reply *reply, const mcp_json *, void *) { mcp_reply_raw(reply, "{\"a\":1}"); }
// A failure of the tool: the answer is still a result, with isError set.
void error_tool(mcp_reply *reply, const mcp_json *, void *) { mcp_reply_error(reply, "bad \"x\""); }
// A failure of the request: the answer has an error object in place of the result.
void rpc_tool(mcp_reply *reply, const mcp_json *, void *) { mcp_reply_rpc_error(reply, -1, "nope"); }
// Leaves the reply untouched, so the server has to fill in an error naming the tool.
void silent_tool(mcp_reply *, const mcp_json *, void *) {}

// Order matters. A lookup takes the first match, so the second "echo" is never reached, and tests
// that pass a count of 1 or 3 see just the front of the table. A missing description is listed as
// empty, and a null or empty schema as an object without properties. "none" has no handler and is
// answered like a tool that stayed silent.
const mcp_tool table[] = {
    {"echo", "Echo text", "{\"type\":\"object\"}", echo_tool},
    {"twice", nullptr, "", twice_tool},
    {"raw", nullptr, nullptr, raw_tool},
    {"error", nullptr, nullptr, error_tool},
    {"rpc", nullptr, nullptr, rpc_tool},
    {"silent", nullptr, nullptr, silent_tool},
    {"none", nullptr, nullptr, nullptr},
    {"echo", "shadowed", nullptr, silent_tool},
};

// nullopt stands for "no answer", which is different from an empty one. The reply is allocated
// with malloc and belongs to the caller, so it is copied and then freed.
std::optional<std::string> handle(const mcp_server &server, const char *text) {
    char *reply = mcp_handle(&server, text);
    if (!reply) return std::nullopt;
    std::string s = reply;
    std::free(reply);
    return s;
}

TEST(McpStdio, AnswersEachRequestKind) {
    Calls calls;
    mcp_server server{"demo", "2.0", table, sizeof table / sizeof table[0], &calls};
    // Ends inside the open quote of the tool's name; each case adds the name, closes the quote and
    // finishes the object.
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")";
    // A message without an id is a notification and gets no answer, not even when it has a
    // duplicate key. Numeric ids are written as integers, so 7.0 comes back as 7 and 2.6 as 3; an
    // id that is an object or infinite comes back as null. Unusable arguments are answered as a
    // tool result with isError, whereas an unknown tool or method is a JSON-RPC error.
    struct Case {
        std::string request;
        std::optional<std::string> reply;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
        {R"({"id":2,"method":"initialize","params":{"x":1}})",
         R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},)"
         R"("serverInfo":{"name":"demo","version":"2.0"}}})"},
        {R"({"method":"notifications/initialized"})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"method":"tools/call","params":{"name":"echo","arguments":{"text":"ran"}}})", std::nullopt},
        {R"({"id":"a\"b","method":"ping"})", R"({"jsonrpc":"2.0","id":"a\"b","result":{}})"},
        {R"({"id":7.0,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
        {R"({"id":2.6,"method":"ping"})", R"({"jsonrpc":"2.0","id":3,"result":{}})"},
        {R"({"id":true,"method":"ping"})", R"({"jsonrpc":"2.0","id":true,"result":{}})"},
        {R"({"id":{"x":1},"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
        {R"({"id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
        {R"({"id":1e400,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
        // A repeated key reads differently to other readers: refused, and
        // a repeated id leaves none to answer with.
        {R"({"id":1,"id":2,"method":"ping"})",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: duplicate key 'id'"}})"},
        {R"({"id":6,"method":"tools/call","params":{"name":"echo","name":"raw"}})",
         R"({"jsonrpc":"2.0","id":6,"error":{"code":-32600,"message":"invalid request: duplicate key 'name'"}})"},
        {R"({"method":"tools/call","method":"ping"})", std::nullopt},
        {R"([1,2])", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
        {R"(not json)", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
        {R"(   )", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
        {R"({"id":3})", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"invalid request: no method"}})"},
        {R"({"id":3,"method":5})",
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"invalid request: no method"}})"},
        {R"({"id":4,"method":"resources/list"})",
         R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"unknown method: resources/list"}})"},
        {R"({"id":5,"method":"tools/call","params":{}})",
         R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"missing tool name"}})"},
        {R"({"id":5,"method":"tools/call"})",
         R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"missing tool name"}})"},
        {call + R"(nosuch"}})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"unknown tool: nosuch"}})"},
        {call + R"(echo","arguments":{"text":"hi\n"}}})",
         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"hi\n"}]}})"},
        {call + R"(echo"}})", R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":""}]}})"},
        {call + R"(echo","arguments":null}})",
         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":""}]}})"},
        // Arguments the handler could read otherwise than a client's filter
        // did are refused before it runs.
        {call + R"(echo","arguments":{"text":"a","text":"b"}}})",
         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"error: duplicate key 'text' in arguments"}],"isError":true}})"},
        {call + R"(echo","arguments":{"text":"a","o":{"k":1,"k":2}}}})",
         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"error: duplicate key 'k' in arguments"}],"isError":true}})"},
        {call + R"(echo","arguments":"text"}})",
         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"error: arguments are not an object"}],"isError":true}})"},
        {call + R"(echo","arguments":[{"text":"a"}]}})",
         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"error: arguments are not an object"}],"isError":true}})"},
        {call + R"(twice"}})",
         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"a\":1}"}]}})"},
        {call + R"(raw"}})", R"({"jsonrpc":"2.0","id":1,"result":{"a":1}})"},
        {call + R"(error"}})",
         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"bad \"x\""}],"isError":true}})"},
        {call + R"(rpc"}})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"nope"}})"},
        {call + R"(silent"}})",
         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"tool 'silent' produced no reply"}],"isError":true}})"},
        {call + R"(none"}})",
         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"tool 'none' produced no reply"}],"isError":true}})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(handle(server, c.request.c_str()), c.reply);
    }
    // The handler got the very pointer stored in the server, not a copy of what it points to.
    EXPECT_EQ(calls.user_data, &calls);
    EXPECT_EQ(calls.last_args, "<none>"); // neither the notification nor refused arguments ran the tool
    // Without a server or without a text there is nothing to answer, and the result is null as for
    // a notification.
    EXPECT_EQ(mcp_handle(nullptr, "{}"), nullptr);
    EXPECT_EQ(mcp_handle(&server, nullptr), nullptr);
}

TEST(McpStdio, ListsToolsAndDefaultsTheServerIdentity) {
    // Null name and version select the built-in identity. The count of 3 ends the table after
    // "raw", so the listing must stop there.
    mcp_server server{nullptr, nullptr, table, 3, nullptr};
    EXPECT_EQ(handle(server, R"({"id":1,"method":"initialize"})"),
              R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},)"
              R"("serverInfo":{"name":"libmcp","version":"1.0.0"}}})");
    EXPECT_EQ(handle(server, R"({"id":1,"method":"tools/list"})"),
              R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"
              R"({"name":"echo","description":"Echo text","inputSchema":{"type":"object"}},)"
              R"({"name":"twice","description":"","inputSchema":{"type":"object","properties":{}}},)"
              R"({"name":"raw","description":"","inputSchema":{"type":"object","properties":{}}}]}})");
    // A null table is fine as long as the count is 0, and the list is then an empty array rather
    // than absent.
    mcp_server empty{nullptr, nullptr, nullptr, 0, nullptr};
    EXPECT_EQ(handle(empty, R"({"id":1,"method":"tools/list"})"), R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})");
}

// Runs the line loop over the given input and returns what it wrote.
std::string serve(const mcp_server &server, const std::string &input, size_t max_line = mcp::max_request) {
    // The cast drops const for fmemopen's signature; mode "r" does not write to the buffer.
    tw::File in(fmemopen(const_cast<char *>(input.data()), input.size(), "r"));
    // open_memstream sets these two when the stream is flushed or closed, so they may not be read
    // before the reset below.
    char *written = nullptr;
    size_t size = 0;
    tw::File out(open_memstream(&written, &size));
    EXPECT_EQ(mcp::serve_stream(&server, in.get(), out.get(), max_line), 0);
    out.reset(); // closing the stream hands over what it wrote
    std::string s(written, size);
    // The stream's buffer comes from malloc and is the caller's to free, even after the stream is
    // closed.
    std::free(written);
    return s;
}

TEST(McpStdio, LineLoopFramesRequestsByLineFeed) {
    Calls calls;
    mcp_server server{nullptr, nullptr, table, 1, &calls};
    const std::string big(100000, 'b'); // far below the bound
    // Six kinds of line in one input: a request ending in two carriage returns, which are both
    // dropped; blank lines, which are skipped; a notification; a long tool call; JSON that is no
    // object; and a last request without a line feed, which is still answered.
    const std::string input = "{\"id\":1,\"method\":\"ping\"}\r\r\n"
                              "\n\r\n"
                              "{\"method\":\"notifications/initialized\"}\n"
                              "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"echo\",\"arguments\":{\"text\":\"" +
                              big + "\"}}}\n"
                                    "[]\n"
                                    "{\"id\":3,\"method\":\"ping\"}";
    // Four answers in the order of the requests. The blank lines and the notification leave no
    // trace, not even an empty line.
    EXPECT_EQ(serve(server, input), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"
                                    "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"" +
                                        big + "\"}]}}\n"
                                              "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":"
                                              "\"parse error\"}}\n"
                                              "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n");
    EXPECT_EQ(serve(server, ""), "");
}

// A line over the bound is skimmed, not kept: it is answered with an error
// naming the id its outermost object has (wherever the member stands), and
// the lines after it are served as ever.
TEST(McpStdio, OverLongLinesAreAnsweredWithTheirId) {
    // The tests below set the bound to 256 bytes, so the padding of 300 makes a line too long by
    // itself.
    mcp_server server{nullptr, nullptr, table, 1, nullptr};
    const std::string pad(300, 'x');
    auto refused = [](const std::string &id) {
        return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32600,"message":"request too large: over 256 bytes"}})" "\n";
    };
    // Id 0 appears in none of the long lines, so its answer shows that the loop found the start of
    // the next line again.
    const std::string ping = R"({"id":0,"method":"ping"})";
    const std::string pong = R"({"jsonrpc":"2.0","id":0,"result":{}})" "\n";
    // The fixed part of the two boundary lines is 33 bytes: 256 - 33 = 223 letters make exactly
    // 256 and are served, one letter more makes 257 and is refused. The line feed is not counted.
    // A string id is sent back with its escapes, and an id that is nested or no scalar counts as
    // none, giving null.
    struct Case {
        const char *name;
        std::string line;
        std::string reply;
    } cases[] = {
        {"the id first", R"({"id":1,"pad":")" + pad + R"("})", refused("1")},
        {"the id last", R"({"pad":")" + pad + R"(","id":"s\"q"})", refused(R"("s\"q")")},
        {"an id inside a string", R"({"pad":"\"id\":9 )" + pad + R"(" , "id" : 3 })", refused("3")},
        {"an id one level down", R"({"params":{"id":4,"pad":")" + pad + R"("}})", refused("null")},
        {"an id that is no scalar", R"({"id":{"n":5},"pad":")" + pad + R"("})", refused("null")},
        {"no object at all", pad, refused("null")},
        {"exactly the bound", R"({"id":7,"method":"ping","pad":")" + std::string(256 - 33, 'x') + R"("})",
         R"({"jsonrpc":"2.0","id":7,"result":{}})" "\n"},
        {"a byte beyond it", R"({"id":7,"method":"ping","pad":")" + std::string(257 - 33, 'x') + R"("})",
         refused("7")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The long line comes first, so the ping after it must not be swallowed with the rest of
        // that line.
        EXPECT_EQ(serve(server, c.line + "\n" + ping + "\n", 256), c.reply + pong);
        // Now the long line comes last and ends with the input, so the end of the stream has to
        // trigger the answer as a line feed would.
        EXPECT_EQ(serve(server, ping + "\n" + c.line, 256), pong + c.reply); // no line feed before the end
    }
}

// A real program serving a libmcp table (tests/table_server), fed a line of
// 192 MiB: answered with its id, the next line served, and the program never
// holds more than the bound of the line it cannot use.
TEST(McpStdioProcess, AnEndlessLineCostsNoMoreThanTheBound) {
    // The shell pipes the line into the server, whose path is the argument after the script and
    // therefore $0. head produces 192 * 1048576 = 201326592 zero bytes and tr turns them into
    // letters. The id stands after the padding, so it is found only by reading to the end of the
    // line.
    tw::SpawnOptions o;
    o.argv = {"/bin/sh", "-c",
              R"({ printf '{"pad":"'; head -c 201326592 /dev/zero | tr '\0' x; )"
              R"(printf '","id":1}\n{"id":2,"method":"ping"}\n'; } | "$0")",
              std::string(TW_BUILD_DIR) + "/tests/table_server"};
    twtest::Finished done = twtest::run_to_end(o);
    EXPECT_EQ(done.code, 0);
    EXPECT_EQ(done.output, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"request too large: over )" +
                               std::to_string(mcp::max_request) + R"( bytes"}})" "\n"
                               R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n");
    // RUSAGE_CHILDREN covers children that have ended and been waited for, so it must be read
    // after run_to_end.
    rusage used{};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &used), 0);
    if (!twtest::under_valgrind()) {
        // On Linux ru_maxrss is in KiB, so the bound is 128 MiB. A server that kept the line would
        // need at least 192 MiB and fail. Under valgrind the tool's own memory would count too,
        // hence the condition.
        EXPECT_LT(used.ru_maxrss, 128 * 1024) << "KiB at the peak of the largest child";
    }
}

// The program takes what arrives as it arrives: many requests in one write
// are all answered in order, and the replies to what came go out while the
// next request is still half written, which is answered once its rest comes.
TEST(McpStdioProcess, AnswersWhatArrivesAsItArrives) {
    tw::SpawnOptions o;
    o.argv = {std::string(TW_BUILD_DIR) + "/tests/table_server"};
    // The input stays open as a stream, so the test can send one part, read the answers and then
    // send the rest.
    o.stdin_mode = tw::ChildStdin::Stream;
    tw::Child child;
    std::string error;
    ASSERT_TRUE(child.start(o, error)) << error;
    auto ping = [](int id) { return R"({"id":)" + std::to_string(id) + R"(,"method":"ping"})"; };
    auto pong = [](int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})" "\n"; };
    // Reads until the given number of line feeds has arrived: the callback returns false at that
    // point, which ends the drain. Waiting for the end of the output instead would hang, since the
    // server stays alive between the two calls.
    auto replies = [&](long lines) {
        std::string got;
        tw::DrainLimits limits;
        limits.silence_ms = 30000; // only so a server that holds its replies cannot hang the test
        tw::drain(child, limits, [&](std::string_view piece) {
            got.append(piece);
            return std::count(got.begin(), got.end(), '\n') < lines;
        });
        return got;
    };
    // An answer takes 37 to 40 bytes, so 3000 of them make about 119 kB, while a Linux pipe holds
    // 64 KiB by default. The server therefore cannot write them all before the test starts
    // reading.
    constexpr int many = 3000; // more replies than a pipe holds
    std::string requests, answers;
    for (int id = 1; id <= many; ++id) {
        requests += ping(id) + "\n";
        answers += pong(id);
    }
    const std::string last = ping(many + 1);
    // The first nine bytes of the last request are {"id":300, so the cut falls inside the number
    // 3001. A server that took the end of the data for the end of the line would answer wrongly
    // here.
    ASSERT_TRUE(child.send_input(requests + last.substr(0, 9)));
    // All complete requests are answered, and nothing for the half-written one, before its rest is
    // sent.
    EXPECT_EQ(replies(many), answers);
    // The rest and the line feed complete the request, and the id must come back as 3001, joined
    // from both pieces.
    ASSERT_TRUE(child.send_input(last.substr(9) + "\n"));
    EXPECT_EQ(replies(1), pong(many + 1));
    // Closing the input is what ends the server's loop, so it has to happen before the wait, which
    // would otherwise not return.
    child.close_input();
    EXPECT_EQ(tw::exit_code_of(child.wait()), 0);
}

} // namespace
