// Byte buffer growth and formatting, JSON string escaping, and the ordered
// tool registry.
#include <cerrno>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tarnwick.h"

namespace {

struct BufFree {
    tw_buf buf{};
    ~BufFree() { tw_buf_free(&buf); }
};

TEST(Buf, FreshBufferHoldsAnEmptyStringIn64Bytes) {
    BufFree b;
    ASSERT_EQ(tw_buf_init(&b.buf), 0);
    EXPECT_EQ(b.buf.len, 0u);
    EXPECT_EQ(b.buf.cap, 64u);
    ASSERT_NE(b.buf.data, nullptr);
    EXPECT_STREQ(b.buf.data, "");
}

TEST(Buf, CapacityDoublesFrom64) {
    struct Case {
        size_t appended;
        size_t cap;
    } cases[] = {{63, 64}, {64, 128}, {127, 128}, {128, 256}, {1000, 1024}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.appended);
        BufFree b;
        ASSERT_EQ(tw_buf_init(&b.buf), 0);
        std::string bytes(c.appended, 'x');
        ASSERT_EQ(tw_buf_add(&b.buf, bytes.data(), bytes.size()), 0);
        EXPECT_EQ(b.buf.cap, c.cap);
        EXPECT_EQ(b.buf.len, c.appended);
        EXPECT_EQ(b.buf.data[c.appended], '\0');
    }
}

TEST(Buf, ZeroedBufferAllocatesOnlyOnFirstNeed) {
    BufFree b;
    EXPECT_EQ(tw_buf_add(&b.buf, "x", 0), 0);
    EXPECT_EQ(b.buf.data, nullptr);
    EXPECT_EQ(tw_buf_puts(&b.buf, "hello"), 0);
    EXPECT_GE(b.buf.cap, 64u);
    EXPECT_STREQ(b.buf.data, "hello");
}

TEST(Buf, EmbeddedNulBytesAreKeptAndTerminated) {
    BufFree b;
    ASSERT_EQ(tw_buf_add(&b.buf, "a\0b", 3), 0);
    EXPECT_EQ(std::string(b.buf.data, b.buf.len), std::string("a\0b", 3));
    EXPECT_EQ(b.buf.data[3], '\0');
}

TEST(Buf, AppendingItsOwnBytesSurvivesGrowth) {
    BufFree b;
    std::string half(40, 'h');
    ASSERT_EQ(tw_buf_puts(&b.buf, (half + "tail").c_str()), 0);
    ASSERT_EQ(b.buf.cap, 64u);
    ASSERT_EQ(tw_buf_add(&b.buf, b.buf.data, 40), 0); // 84 bytes: the buffer moves
    ASSERT_EQ(tw_buf_puts(&b.buf, b.buf.data + 40), 0);
    EXPECT_EQ(std::string(b.buf.data, b.buf.len), half + "tail" + half + "tail" + half);
    EXPECT_EQ(b.buf.cap, 256u);
}

TEST(Buf, ClearKeepsCapacityAndFreeIsRepeatable) {
    BufFree b;
    std::string text(100, 'y');
    ASSERT_EQ(tw_buf_puts(&b.buf, text.c_str()), 0);
    size_t cap = b.buf.cap;
    tw_buf_clear(&b.buf);
    EXPECT_EQ(b.buf.len, 0u);
    EXPECT_EQ(b.buf.cap, cap);
    EXPECT_STREQ(b.buf.data, "");
    tw_buf_free(&b.buf);
    tw_buf_free(&b.buf);
    EXPECT_EQ(b.buf.data, nullptr);
    EXPECT_EQ(b.buf.len, 0u);
    EXPECT_EQ(b.buf.cap, 0u);
    tw_buf_clear(&b.buf); // a zeroed buffer accepts every operation
}

TEST(Buf, PrintfAppendsAfterExistingText) {
    BufFree b;
    ASSERT_EQ(tw_buf_puts(&b.buf, "a"), 0);
    ASSERT_EQ(tw_buf_printf(&b.buf, "%d-%s", 7, "x"), 0);
    EXPECT_STREQ(b.buf.data, "a7-x");
    EXPECT_EQ(b.buf.len, 4u);
    std::string long_text(300, 'z'); // grows past the first allocation
    ASSERT_EQ(tw_buf_printf(&b.buf, "[%s]", long_text.c_str()), 0);
    EXPECT_EQ(std::string(b.buf.data), "a7-x[" + long_text + "]");
    EXPECT_EQ(b.buf.cap, 512u);
}

TEST(Buf, OverflowingSizesFailWithEnomemAndLeaveTheBuffer) {
    BufFree b;
    ASSERT_EQ(tw_buf_puts(&b.buf, "keep"), 0);
    errno = 0;
    EXPECT_EQ(tw_buf_reserve(&b.buf, SIZE_MAX), -1);
    EXPECT_EQ(errno, ENOMEM);
    errno = 0;
    EXPECT_EQ(tw_buf_add(&b.buf, "x", SIZE_MAX - 2), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_STREQ(b.buf.data, "keep");
    EXPECT_EQ(b.buf.cap, 64u);
    EXPECT_EQ(tw_buf_reserve(&b.buf, 10), 0); // enough already: nothing changes
    EXPECT_EQ(b.buf.cap, 64u);
}

TEST(JsonEscape, WritesTheInsideOfAJsonString) {
    struct Case {
        const char *name;
        std::string in;
        std::string out;
    } cases[] = {
        {"mixed", "a\"b\\\n\t\r\x01\x7f\xc3\xa9", "a\\\"b\\\\\\n\\t\\r\\u0001\x7f\xc3\xa9"},
        {"empty", "", ""},
        {"short controls use \\u", "\b\f\x1f", "\\u0008\\u000c\\u001f"},
        {"slash stays", "a/b", "a/b"},
        {"plain run", "hello world", "hello world"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BufFree b;
        ASSERT_EQ(tw_buf_puts(&b.buf, "<"), 0);
        ASSERT_EQ(tw_json_escape(&b.buf, c.in.c_str()), 0);
        EXPECT_EQ(std::string(b.buf.data, b.buf.len), "<" + c.out);
    }
    BufFree mixed;
    ASSERT_EQ(tw_json_escape(&mixed.buf, cases[0].in.c_str()), 0);
    EXPECT_EQ(mixed.buf.len, 21u);
}

int noop_tool(const char *, tw_buf *, void *) { return 0; }

TEST(Registry, DuplicatesAreKeptAndTheFirstIsFound) {
    tw_registry reg{};
    int first = 1, second = 2;
    ASSERT_EQ(tw_registry_add(&reg, tw_tool{"echo", "one", nullptr, 0, noop_tool, &first}), 0);
    ASSERT_EQ(tw_registry_add(&reg, tw_tool{"echo", "two", nullptr, 0, noop_tool, &second}), 0);
    EXPECT_EQ(tw_registry_count(&reg), 2u);
    tw_tool *found = tw_registry_find(&reg, "echo");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->user_data, &first);
    EXPECT_EQ(tw_registry_find(&reg, "Echo"), nullptr);
    EXPECT_EQ(tw_registry_find(&reg, nullptr), nullptr);
    tw_registry_free(&reg);
    EXPECT_EQ(reg.tools, nullptr);
    EXPECT_EQ(tw_registry_count(&reg), 0u);
    EXPECT_EQ(tw_registry_find(&reg, "echo"), nullptr);
}

TEST(Registry, NinthToolGrowsTheArrayInOrder) {
    tw_registry reg{};
    const std::string names[] = {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8"};
    for (size_t i = 0; i < 8; ++i) ASSERT_EQ(tw_registry_add(&reg, tw_tool{names[i].c_str(), nullptr, nullptr, 0, noop_tool, nullptr}), 0);
    EXPECT_EQ(reg.cap, 8u);
    ASSERT_EQ(tw_registry_add(&reg, tw_tool{names[8].c_str(), nullptr, nullptr, 2, noop_tool, nullptr}), 0);
    EXPECT_EQ(reg.cap, 16u);
    ASSERT_EQ(reg.count, 9u);
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(reg.tools[i].name, names[i].c_str()) << i;
    EXPECT_EQ(tw_registry_find(&reg, "t8")->flags, 2);
    tw_registry_free(&reg);
}

} // namespace
