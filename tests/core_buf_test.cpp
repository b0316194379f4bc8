// Byte buffer growth and formatting, JSON string escaping, and the ordered
// tool registry.
#include <cerrno>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "platform/owned_buf.hpp"
#include "tarnwick.h"

namespace {

// Drives the growable byte buffer through its C calls, then JSON escaping, which appends to such a
// buffer, and last the array of tools. Each buffer test passes get() of a new OwnedBuf to the C
// functions and reads len, cap and data back through the arrow. The numbers rest on two rules: one
// byte past the text is kept for a terminating NUL, and capacity doubles from 64. The registry
// tests start from a zeroed struct and release it themselves.
TEST(Buf, FreshBufferHoldsAnEmptyStringIn64Bytes) {
    tw::OwnedBuf b;
    ASSERT_EQ(tw_buf_init(b.get()), 0);
    EXPECT_EQ(b->len, 0u);
    EXPECT_EQ(b->cap, 64u);
    ASSERT_NE(b->data, nullptr);
    EXPECT_STREQ(b->data, "");
}

TEST(Buf, CapacityDoublesFrom64) {
    // The terminator counts towards the need: 63 bytes and a NUL fill 64 exactly, 64 bytes need 65
    // and go to 128, and 1000 need 1001, reached by doubling through 512 to 1024.
    struct Case {
        size_t appended;
        size_t cap;
    } cases[] = {{63, 64}, {64, 128}, {127, 128}, {128, 256}, {1000, 1024}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.appended);
        tw::OwnedBuf b;
        ASSERT_EQ(tw_buf_init(b.get()), 0);
        std::string bytes(c.appended, 'x');
        ASSERT_EQ(tw_buf_add(b.get(), bytes.data(), bytes.size()), 0);
        EXPECT_EQ(b->cap, c.cap);
        EXPECT_EQ(b->len, c.appended);
        EXPECT_EQ(b->data[c.appended], '\0');
    }
}

TEST(Buf, ZeroedBufferAllocatesOnlyOnFirstNeed) {
    tw::OwnedBuf b;
    // Success does not imply an allocation: after an empty append data is still null.
    EXPECT_EQ(tw_buf_add(b.get(), "x", 0), 0);
    EXPECT_EQ(b->data, nullptr);
    EXPECT_EQ(tw_buf_puts(b.get(), "hello"), 0);
    EXPECT_GE(b->cap, 64u);
    EXPECT_STREQ(b->data, "hello");
}

TEST(Buf, EmbeddedNulBytesAreKeptAndTerminated) {
    tw::OwnedBuf b;
    ASSERT_EQ(tw_buf_add(b.get(), "a\0b", 3), 0);
    EXPECT_EQ(std::string(b->data, b->len), std::string("a\0b", 3));
    EXPECT_EQ(b->data[3], '\0');
}

TEST(Buf, AppendingItsOwnBytesSurvivesGrowth) {
    tw::OwnedBuf b;
    std::string half(40, 'h');
    ASSERT_EQ(tw_buf_puts(b.get(), (half + "tail").c_str()), 0);
    ASSERT_EQ(b->cap, 64u);
    ASSERT_EQ(tw_buf_add(b.get(), b->data, 40), 0); // 84 bytes: the buffer moves
    // From offset 40 the source is "tail" and the second half, 44 bytes, so the length goes from
    // 84 to 128. With the terminator that is 129, hence 256. The source again lies in the block
    // being replaced, so it must not be read through the old address once that block is released.
    ASSERT_EQ(tw_buf_puts(b.get(), b->data + 40), 0);
    EXPECT_EQ(std::string(b->data, b->len), half + "tail" + half + "tail" + half);
    EXPECT_EQ(b->cap, 256u);
}

TEST(Buf, ClearKeepsCapacityAndFreeIsRepeatable) {
    tw::OwnedBuf b;
    std::string text(100, 'y');
    ASSERT_EQ(tw_buf_puts(b.get(), text.c_str()), 0);
    size_t cap = b->cap;
    tw_buf_clear(b.get());
    EXPECT_EQ(b->len, 0u);
    EXPECT_EQ(b->cap, cap);
    EXPECT_STREQ(b->data, "");
    tw_buf_free(b.get());
    tw_buf_free(b.get());
    EXPECT_EQ(b->data, nullptr);
    EXPECT_EQ(b->len, 0u);
    EXPECT_EQ(b->cap, 0u);
    tw_buf_clear(b.get()); // a zeroed buffer accepts every operation
}

TEST(Buf, PrintfAppendsAfterExistingText) {
    tw::OwnedBuf b;
    ASSERT_EQ(tw_buf_puts(b.get(), "a"), 0);
    ASSERT_EQ(tw_buf_printf(b.get(), "%d-%s", 7, "x"), 0);
    EXPECT_STREQ(b->data, "a7-x");
    EXPECT_EQ(b->len, 4u);
    std::string long_text(300, 'z'); // grows past the first allocation
    ASSERT_EQ(tw_buf_printf(b.get(), "[%s]", long_text.c_str()), 0);
    EXPECT_EQ(std::string(b->data), "a7-x[" + long_text + "]");
    // 4 bytes and the 302 new ones need 307 with the terminator, which passes 256.
    EXPECT_EQ(b->cap, 512u);
}

TEST(Buf, OverflowingSizesFailWithEnomemAndLeaveTheBuffer) {
    tw::OwnedBuf b;
    ASSERT_EQ(tw_buf_puts(b.get(), "keep"), 0);
    errno = 0;
    EXPECT_EQ(tw_buf_reserve(b.get(), SIZE_MAX), -1);
    EXPECT_EQ(errno, ENOMEM);
    errno = 0;
    // The sum 4 + (SIZE_MAX - 2) + 1 wraps to 2, which would seem to fit in 64, so the overflow
    // has to be noticed before copying starts.
    EXPECT_EQ(tw_buf_add(b.get(), "x", SIZE_MAX - 2), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_STREQ(b->data, "keep");
    EXPECT_EQ(b->cap, 64u);
    EXPECT_EQ(tw_buf_reserve(b.get(), 10), 0); // enough already: nothing changes
    EXPECT_EQ(b->cap, 64u);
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
        {"ill-formed UTF-8 becomes U+FFFD", "caf\xe9 \xf0\x9f\x98\x80", "caf\xef\xbf\xbd \xf0\x9f\x98\x80"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tw::OwnedBuf b;
        ASSERT_EQ(tw_buf_puts(b.get(), "<"), 0);
        ASSERT_EQ(tw_json_escape(b.get(), c.in.c_str()), 0);
        EXPECT_EQ(std::string(b->data, b->len), "<" + c.out);
    }
    tw::OwnedBuf mixed;
    ASSERT_EQ(tw_json_escape(mixed.get(), cases[0].in.c_str()), 0);
    EXPECT_EQ(mixed->len, 21u);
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
    // Both entries share a name and a handler, so the address in user_data tells which one was
    // found.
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
    // Compares pointers, not text: the registry stores the caller's name pointer, so the names
    // have to outlive its use.
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(reg.tools[i].name, names[i].c_str()) << i;
    EXPECT_EQ(tw_registry_find(&reg, "t8")->flags, 2);
    tw_registry_free(&reg);
}

} // namespace
