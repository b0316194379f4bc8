// The conversation's operations, the reply record's release, and the
// scripted transport's replay of canned replies.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/owned_buf.hpp"
#include "platform/owner.hpp"
#include "tarnwick.h"

namespace {

// Exercises a list of role-tagged messages and a mock transport that answers from a queue. Conv,
// Reply and Mock tie the C records to their free functions, while the tests call the C functions
// through get() and read fields through the arrow. In the transport tests push queues a status and
// a text, and send takes the next entry and either fills a Reply or leaves a message in err.
// Replies therefore have to be queued before the send that consumes them, and sends are answered
// in queue order.
struct Conv : tw::Owner<tw_conv, tw_conv_free> {
    // A failed ASSERT leaves push but not the calling test, which runs on with a shorter
    // conversation.
    void push(const char *role, const char *content) { ASSERT_EQ(tw_conv_push(get(), role, nullptr, content), 0); }
    // Building a string from a null pointer is undefined, so this relies on stored content being
    // non-null; a null passed to tw_conv_push is stored as "".
    std::vector<std::string> contents() const {
        std::vector<std::string> out;
        for (size_t i = 0; i < get()->count; ++i) out.push_back(get()->messages[i].content);
        return out;
    }
};

using Reply = tw::Owner<tw_reply, tw_reply_free>;

// Couples a queue with the transport that serves it. The transport's ctx leads back to the mock,
// so both have to live for as long as sends are made.
struct Mock {
    tw::Owner<tw_mock, tw_mock_free> mock;
    tw_transport transport{};
    Mock() {
        // Fatal assertions do not work in constructors, so a failed setup is recorded and the test
        // goes on.
        EXPECT_EQ(tw_mock_init(mock.get()), 0);
        EXPECT_EQ(tw_mock_transport(&transport, mock.get()), &transport);
    }
    void push(long status, const char *text) { ASSERT_EQ(tw_mock_push(mock.get(), status, text), 0); }
    // Goes through the function pointer with the stored ctx, as a user of the transport would. A 0
    // means that r was filled, a -1 that err holds the reason.
    int send(const Conv &c, Reply &r, tw::OwnedBuf &err) {
        return transport.send(transport.ctx, c.get(), r.get(), err.get());
    }
};

TEST(Conv, PushCopiesTextsAndStoresEmptyContent) {
    Conv c;
    std::string role = "user";
    ASSERT_EQ(tw_conv_push(c.get(), role.c_str(), nullptr, nullptr), 0);
    role[0] = 'X'; // the stored role is the conversation's own copy
    ASSERT_EQ(c->count, 1u);
    EXPECT_STREQ(c->messages[0].role, "user");
    EXPECT_STREQ(c->messages[0].content, "");
    EXPECT_EQ(c->messages[0].name, nullptr);
    EXPECT_EQ(c->messages[0].tool_call_id, nullptr);
    EXPECT_EQ(c->messages[0].tool_calls, nullptr);
}

TEST(Conv, BytesCountsRoleNameContentToolCallsAndSixteenPerMessage) {
    Conv c;
    EXPECT_EQ(tw_conv_bytes(c.get()), 0u);
    c.push("user", "hi");
    // 4 for "user", 2 for "hi" and the fixed 16.
    EXPECT_EQ(tw_conv_bytes(c.get()), 22u);
    tw_msg tool{const_cast<char *>("tool"), const_cast<char *>("echo"), const_cast<char *>("call-not-counted"),
                const_cast<char *>("abc"), const_cast<char *>("[]")};
    ASSERT_EQ(tw_conv_add(c.get(), &tool), 0);
    // The second message adds 29, for a total of 51. Its call id is stored but left out of the
    // sum.
    EXPECT_EQ(tw_conv_bytes(c.get()), 22u + 4 + 4 + 3 + 2 + 16);
    EXPECT_STREQ(c->messages[1].tool_call_id, "call-not-counted");
}

TEST(Conv, RefusesMissingArgumentsWithoutChange) {
    Conv c;
    c.push("user", "a");
    // Zeroed, so the role is null; that alone is enough for add and insert to refuse the message.
    tw_msg no_role{};
    EXPECT_EQ(tw_conv_add(c.get(), &no_role), -1);
    EXPECT_EQ(tw_conv_add(c.get(), nullptr), -1);
    EXPECT_EQ(tw_conv_add(nullptr, &no_role), -1);
    EXPECT_EQ(tw_conv_push(c.get(), nullptr, nullptr, "x"), -1);
    EXPECT_EQ(tw_conv_insert(c.get(), 0, &no_role), -1);
    EXPECT_EQ(c->count, 1u);
}

TEST(Conv, InsertPlacesTheMessageAndKeepsTheOrder) {
    // An index equal to the count appends, as the row with 2 shows. An index past it, 3 with two
    // messages, is refused with -1 and leaves the list as it was.
    struct Case {
        size_t index;
        int result;
        std::vector<std::string> contents;
    } cases[] = {
        {0, 0, {"new", "a", "b"}},
        {1, 0, {"a", "new", "b"}},
        {2, 0, {"a", "b", "new"}},
        {3, -1, {"a", "b"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.index);
        Conv conv;
        conv.push("user", "a");
        conv.push("assistant", "b");
        tw_msg msg{const_cast<char *>("system"), nullptr, nullptr, const_cast<char *>("new"), nullptr};
        EXPECT_EQ(tw_conv_insert(conv.get(), c.index, &msg), c.result);
        EXPECT_EQ(conv.contents(), c.contents);
    }
}

TEST(Conv, OwnMessageIsCopiedWhileTheArrayGrows) {
    struct Case {
        const char *name;
        size_t index;
    } cases[] = {{"add", 8}, {"insert first", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Conv conv;
        conv.push("system", "rules");
        // Seven more messages fill the eight places, so that the next insert has to reallocate.
        for (int i = 1; i < 8; ++i) conv.push("user", std::to_string(i).c_str());
        ASSERT_EQ(conv->cap, 8u);
        // The source message lies inside the array being moved, and with index 0 its slot is also
        // shifted. Reading it through the old pointer after either step would give freed or wrong
        // data.
        ASSERT_EQ(tw_conv_insert(conv.get(), c.index, &conv->messages[0]), 0); // the ninth grows the array
        EXPECT_EQ(conv->cap, 16u);
        EXPECT_STREQ(conv->messages[c.index].role, "system");
        EXPECT_STREQ(conv->messages[c.index].content, "rules");
    }
}

TEST(Conv, TrimKeepsTheNewestMessages) {
    // Messages are dropped from the front, and the leading system message gets no special
    // treatment: keeping 2 of 5 leaves "3" and "4". Asking for more than there are changes
    // nothing.
    struct Case {
        size_t keep;
        std::vector<std::string> contents;
    } cases[] = {
        {2, {"3", "4"}},
        {5, {"0", "1", "2", "3", "4"}},
        {9, {"0", "1", "2", "3", "4"}},
        {0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keep);
        Conv conv;
        conv.push("system", "0");
        for (const char *t : {"1", "2", "3", "4"}) conv.push("user", t);
        EXPECT_EQ(tw_conv_trim(conv.get(), c.keep), 0);
        EXPECT_EQ(conv.contents(), c.contents);
        EXPECT_NE(conv->messages, nullptr); // the array stays allocated
    }
    // A null conversation counts as success here, whereas tw_conv_add returns -1 for one.
    EXPECT_EQ(tw_conv_trim(nullptr, 0), 0);
}

TEST(Reply, FreeZeroesEveryField) {
    tw_reply zero{};
    tw_reply_free(&zero);
    tw_reply_free(nullptr);
    Mock m;
    m.push(200, "tool echo {}");
    Conv c;
    Reply r;
    tw::OwnedBuf err;
    ASSERT_EQ(m.send(c, r, err), 0);
    // The mock leaves this field null, so it is filled by hand to give the release something to
    // clear. It has to be heap memory, as the release may pass it to free().
    r->tool_calls_json = strdup("[]");
    r->prompt_tokens = 3;
    tw_reply_free(r.get());
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->prompt_tokens, 0);
    EXPECT_EQ(r->completion_tokens, 0);
    EXPECT_EQ(r->text, nullptr);
    EXPECT_EQ(r->calls, nullptr);
    EXPECT_EQ(r->tool_calls_json, nullptr);
    EXPECT_EQ(r->ncalls, 0u);
}

TEST(Mock, ReplaysToolThenAnswerThenRunsOut) {
    Mock m;
    m.push(200, "tool echo {\"text\":\"hi\"}");
    m.push(200, "answer done");
    Conv c;
    tw::OwnedBuf err;
    {
        Reply r;
        ASSERT_EQ(m.send(c, r, err), 0);
        EXPECT_EQ(r->status, 200);
        ASSERT_EQ(r->ncalls, 1u);
        EXPECT_STREQ(r->calls[0].id, "call-0");
        EXPECT_STREQ(r->calls[0].name, "echo");
        EXPECT_STREQ(r->calls[0].arguments, "{\"text\":\"hi\"}");
        // A tool reply carries an empty text rather than a null one, so text can be read without a
        // check after a successful send.
        EXPECT_STREQ(r->text, "");
        EXPECT_EQ(r->tool_calls_json, nullptr);
    }
    {
        Reply r;
        ASSERT_EQ(m.send(c, r, err), 0);
        EXPECT_STREQ(r->text, "done");
        EXPECT_EQ(r->ncalls, 0u);
        EXPECT_EQ(r->calls, nullptr);
    }
    Reply r;
    EXPECT_EQ(m.send(c, r, err), -1);
    EXPECT_EQ(std::string(err.view()), "mock: no queued reply left");
    // The send that found the queue empty is counted too, unlike calls refused for a null
    // argument.
    EXPECT_EQ(m.mock->sends, 3u);
    EXPECT_EQ(m.transport.stream, nullptr);
}

TEST(Mock, ScriptLinesAreCutAtTheirFirstLineEnd) {
    // One blank ends the tool name and the rest of the line is the argument text, so in "tool run
    // a b " the second blank belongs to the arguments and the last one is kept. Either CR or LF
    // ends the line, and what follows is ignored, even a second "tool" line.
    struct Case {
        const char *script;
        const char *text;
        const char *name; // nullptr: an answer
        const char *arguments;
    } cases[] = {
        {"tool list", "", "list", ""},
        {"tool run  a b ", "", "run", " a b "},
        {"tool echo x\r\ntool other", "", "echo", "x"},
        {"answer two\nlines", "two", nullptr, nullptr},
        {"answer ", "", nullptr, nullptr},
        {"answer a\rb", "a", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        Mock m;
        m.push(200, c.script);
        Conv conv;
        Reply r;
        tw::OwnedBuf err;
        ASSERT_EQ(m.send(conv, r, err), 0);
        EXPECT_STREQ(r->text, c.text);
        if (c.name) {
            ASSERT_EQ(r->ncalls, 1u);
            EXPECT_STREQ(r->calls[0].name, c.name);
            EXPECT_STREQ(r->calls[0].arguments, c.arguments);
        } else {
            EXPECT_EQ(r->ncalls, 0u);
        }
        EXPECT_EQ(std::string(err.view()), "");
    }
}

TEST(Mock, OtherStatusesReturnTheTextUnchanged) {
    Mock m;
    // With status 500 the text is not read as a script, so the "tool" prefix makes no call and the
    // line break stays. Send still returns 0, which means that callers have to look at status
    // themselves.
    m.push(500, "tool x\nline two");
    m.push(199, nullptr);
    Conv c;
    tw::OwnedBuf err;
    Reply r;
    ASSERT_EQ(m.send(c, r, err), 0);
    EXPECT_EQ(r->status, 500);
    EXPECT_STREQ(r->text, "tool x\nline two");
    EXPECT_EQ(r->ncalls, 0u);
    Reply empty;
    ASSERT_EQ(m.send(c, empty, err), 0);
    EXPECT_EQ(empty->status, 199);
    EXPECT_STREQ(empty->text, "");
    EXPECT_EQ(std::string(err.view()), "");
}

TEST(Mock, BadLineIsConsumedAndReported) {
    Mock m;
    m.push(200, "done\nmore");
    m.push(200, "answer next");
    Conv c;
    tw::OwnedBuf err;
    {
        Reply r;
        EXPECT_EQ(m.send(c, r, err), -1);
        // The message quotes the first line alone, without "more". The entry is used up despite
        // the failure, or the next send would meet it again.
        EXPECT_EQ(std::string(err.view()), "mock: reply is neither answer nor tool: done");
    }
    Reply r;
    ASSERT_EQ(m.send(c, r, err), 0);
    EXPECT_STREQ(r->text, "next");
}

TEST(Mock, LastDescribesTheFinalMessageSent) {
    // The summary is "observe NAME CONTENT" for a tool message and "user CONTENT" for the others,
    // the assistant's included. A missing name prints as "?", and missing content leaves the blank
    // before the line end.
    struct Case {
        const char *name;
        std::vector<tw_msg> messages;
        const char *last;
    } cases[] = {
        {"empty", {}, "user \n"},
        {"user", {{const_cast<char *>("user"), nullptr, nullptr, const_cast<char *>("x y"), nullptr}}, "user x y\n"},
        {"tool",
         {{const_cast<char *>("user"), nullptr, nullptr, const_cast<char *>("a"), nullptr},
          {const_cast<char *>("tool"), const_cast<char *>("echo"), nullptr, const_cast<char *>("hi"), nullptr}},
         "observe echo hi\n"},
        {"nameless tool", {{const_cast<char *>("tool"), nullptr, nullptr, nullptr, nullptr}}, "observe ? \n"},
        {"assistant", {{const_cast<char *>("assistant"), nullptr, nullptr, const_cast<char *>("z"), nullptr}}, "user z\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Mock m;
        m.push(200, "answer ok");
        Conv conv;
        for (const auto &msg : c.messages) ASSERT_EQ(tw_conv_add(conv.get(), &msg), 0);
        Reply r;
        tw::OwnedBuf err;
        ASSERT_EQ(m.send(conv, r, err), 0);
        EXPECT_STREQ(m.mock->last.data, c.last);
    }
}

TEST(Mock, RefusesNullArguments) {
    EXPECT_EQ(tw_mock_init(nullptr), -1);
    EXPECT_EQ(tw_mock_push(nullptr, 200, "answer x"), -1);
    tw_mock_free(nullptr);
    Mock m;
    for (int i = 0; i < 9; ++i) m.push(200, "answer x"); // grows 4, 8, 16
    EXPECT_EQ(m.mock->cap, 16u);
    Conv c;
    Reply r;
    tw::OwnedBuf err;
    // The arguments are checked before anything is counted or taken from the queue, so sends and
    // next stay 0 and err stays empty.
    EXPECT_EQ(m.transport.send(nullptr, c.get(), r.get(), err.get()), -1);
    EXPECT_EQ(m.transport.send(m.transport.ctx, nullptr, r.get(), err.get()), -1);
    EXPECT_EQ(m.transport.send(m.transport.ctx, c.get(), nullptr, err.get()), -1);
    EXPECT_EQ(std::string(err.view()), "");
    EXPECT_EQ(m.mock->sends, 0u);
    EXPECT_EQ(m.mock->next, 0u);
}

} // namespace
