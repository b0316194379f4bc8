// The chat-completions wire format: request bodies byte for byte, whole
// replies with their failures, and the SSE accumulator line by line.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/owned_buf.hpp"
#include "platform/owner.hpp"
#include "tarnwick.h"

namespace {

using Buf = tw::OwnedBuf;

// Owns one tw_conv and releases it with tw_conv_free. The add method returns the object itself, so
// a case can chain its messages in the order they must appear in the request body.
struct Conv : tw::Owner<tw_conv, tw_conv_free> {
    // Arguments left off stay null, which is how a case says that a field is absent: add("user",
    // "x", "ann") sets a name but no call id and no calls.
    Conv &add(const char *role, const char *content, const char *name = nullptr, const char *id = nullptr,
              const char *calls = nullptr) {
        // The initialisers follow the field order of tw_msg (role, name, id, content, calls),
        // which differs from the parameter order above. The fields are all char pointers, so a
        // swapped pair would still compile. The casts drop const from string literals, which must
        // not be written through.
        tw_msg m{const_cast<char *>(role), const_cast<char *>(name), const_cast<char *>(id),
                 const_cast<char *>(content), const_cast<char *>(calls)};
        // EXPECT rather than ASSERT, because a failed ASSERT does a plain return and this method
        // has to return a reference.
        EXPECT_EQ(tw_conv_add(get(), &m), 0);
        return *this;
    }
};

// Fills the function slot of the tools in the table. Building a request describes tools without
// running them, so the result does not matter.
int no_op(const char *, tw_buf *, void *) { return 0; }

struct RequestCase {
    const char *name;
    // Fills a conversation that the loop creates afresh for each row. An empty lambda leaves it
    // without messages, which must still give "messages":[].
    std::function<void(Conv &)> messages;
    std::vector<tw_tool> tools;
    // May be null; the body must then carry "model":"" and not drop the key.
    const char *model;
    int stream;
    std::string body;
};

// Compares whole strings, so key order, spacing and escapes are all fixed. A change that yields
// equally valid JSON with the keys in another order fails here.
TEST(OpenaiRequest, BodiesByteForByte) {
    const RequestCase cases[] = {
        {"system_user_no_tools", [](Conv &c) { c.add("system", "be brief").add("user", "hi"); }, {}, "m1", 0,
         R"({"model":"m1","stream":false,"messages":[{"role":"system","content":"be brief"},)"
         R"({"role":"user","content":"hi"}],"tools":[]})"},
        {"streamed_model_null", [](Conv &c) { c.add("user", "x"); }, {}, nullptr, 1,
         R"({"model":"","stream":true,"messages":[{"role":"user","content":"x"}],"tools":[]})"},
        {"tool_message_sends_the_call_id_not_the_name", [](Conv &c) { c.add("tool", "ok", "echo", "c1"); }, {},
         "m", 0, R"({"model":"m","stream":false,"messages":[{"role":"tool","tool_call_id":"c1","content":"ok"}],"tools":[]})"},
        {"name_without_call_id", [](Conv &c) { c.add("user", "x", "ann"); }, {}, "m", 0,
         R"({"model":"m","stream":false,"messages":[{"role":"user","name":"ann","content":"x"}],"tools":[]})"},
        {"assistant_tool_calls_verbatim",
         [](Conv &c) { c.add("assistant", "", nullptr, nullptr, R"([ {"id":"a", "x":[1]} ])"); }, {}, "m", 0,
         R"({"model":"m","stream":false,"messages":[{"role":"assistant","content":"",)"
         R"("tool_calls":[ {"id":"a", "x":[1]} ]}],"tools":[]})"},
        {"empty_tool_calls_left_out", [](Conv &c) { c.add("assistant", "done", nullptr, nullptr, ""); }, {}, "m", 0,
         R"({"model":"m","stream":false,"messages":[{"role":"assistant","content":"done"}],"tools":[]})"},
        {"texts_escaped", [](Conv &c) { c.add("user", "a\"b\\c\nd\te\x01"); }, {}, "q\"m", 0,
         R"({"model":"q\"m","stream":false,"messages":[{"role":"user","content":"a\"b\\c\nd\te\u0001"}],"tools":[]})"},
        {"ill_formed_utf8_replaced_valid_kept",
         [](Conv &c) { c.add("tool", "caf\xe9 \xf0\x9f\x98\x80", "t", "c\xff", "[{\"id\":\"\xe9\"}]"); }, {}, "m", 0,
         "{\"model\":\"m\",\"stream\":false,\"messages\":[{\"role\":\"tool\",\"tool_call_id\":\"c\xef\xbf\xbd\","
         "\"content\":\"caf\xef\xbf\xbd \xf0\x9f\x98\x80\",\"tool_calls\":[{\"id\":\"\xef\xbf\xbd\"}]}],\"tools\":[]}"},
        {"tools_in_order_with_defaults", [](Conv &) {},
         {{"read", "Read a file", R"({"type":"object","properties":{"path":{"type":"string"}}})", 0, no_op, nullptr},
          {"bare", nullptr, nullptr, 0, no_op, nullptr}},
         "m", 0,
         R"({"model":"m","stream":false,"messages":[],"tools":[)"
         R"({"type":"function","function":{"name":"read","description":"Read a file",)"
         R"("parameters":{"type":"object","properties":{"path":{"type":"string"}}}}},)"
         R"({"type":"function","function":{"name":"bare","description":"",)"
         R"("parameters":{"type":"object","properties":{},"additionalProperties":true}}}]})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Conv conv;
        c.messages(conv);
        tw_registry reg{};
        // The order of adding is the order expected in the "tools" array, "read" before "bare".
        for (const auto &t : c.tools) tw_registry_add(&reg, t);
        Buf out;
        // Leftover text that the request must replace. If the serialiser appended to the buffer,
        // every comparison below would start with "stale" and fail.
        tw_buf_puts(out.get(), "stale");
        EXPECT_EQ(tw_openai_request(conv.get(), c.model, &reg, c.stream, out.get()), 0);
        EXPECT_EQ(std::string(out.view()), c.body);
        // The registry is a plain struct with no owning wrapper, so it is freed by hand. The
        // checks above are EXPECTs, so a mismatch does not skip this line.
        tw_registry_free(&reg);
    }
}

// One reply body and what parsing it must give. With rc -1 the loop compares rc and err alone, and
// the remaining columns are fillers.
struct ReplyCase {
    const char *name;
    // A borrowed pointer, null in the first row. The strings it points into must outlive the
    // table.
    const char *body;
    int rc;
    std::string err;
    std::string text;
    std::vector<std::vector<std::string>> calls; // id, name, arguments
    // Null means the reply must hold a null pointer here, which is different from an empty string
    // or "[]".
    const char *tool_calls_json;
    // Expected token counts, 0 where the reply has no usable usage.
    long prompt, completion;
};

TEST(OpenaiReply, WholeBodies) {
    // 206 characters, so the cut at 120 in the expected message really takes something away. It is
    // a named local because the table keeps just its c_str().
    const std::string long_junk = "<html>" + std::string(200, 'x');
    // 21 characters before the padding, 200 of padding and 2 after it make 223, which is longer
    // than the 160 characters this message may quote.
    const std::string long_no_choices = R"({"choices":[],"pad":")" + std::string(200, 'p') + "\"}";
    // The arguments hold "a]b" and "]" inside strings. A search for the end of the array that
    // counted brackets without regard to strings would stop too early and cut the raw copy short.
    const char *two_calls =
        R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[)"
        R"({"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a]b\"}"}},)"
        R"({"id":"c2","type":"function","function":{"name":"list","arguments":"[\"]\"]"}}]}}],)"
        R"("usage":{"prompt_tokens":7,"completion_tokens":2}})";
    // Quoted text is folded to one line: a CR LF becomes one space and trailing line ends vanish,
    // but ordinary spaces stay, so a newline followed by two spaces gives three spaces. Token
    // counts must be non-negative numbers: prompt_tokens of -1 falls back to input_tokens 4, and
    // the string "9" counts as 0.
    const ReplyCase cases[] = {
        {"null_body", nullptr, -1, "openai: empty body", "", {}, nullptr, 0, 0},
        {"empty_body", "", -1, "openai: empty body", "", {}, nullptr, 0, 0},
        {"not_json", long_junk.c_str(), -1, "openai: reply is not JSON: " + long_junk.substr(0, 120), "", {}, nullptr,
         0, 0},
        {"provider_error", R"({"error":{"message":"quota exceeded","code":429}})", -1,
         "openai: provider error: quota exceeded", "", {}, nullptr, 0, 0},
        {"provider_error_without_message", R"({"error":"nope","choices":[]})", -1,
         "openai: provider error: (no message)", "", {}, nullptr, 0, 0},
        {"no_choices", long_no_choices.c_str(), -1, "openai: no choices in reply: " + long_no_choices.substr(0, 160),
         "", {}, nullptr, 0, 0},
        {"choices_not_an_array", R"({"choices":{}})", -1, R"(openai: no choices in reply: {"choices":{}})", "", {},
         nullptr, 0, 0},
        {"quoted_texts_made_one_line", "<html>\r\n<body>\n\n", -1, "openai: reply is not JSON: <html> <body>", "", {},
         nullptr, 0, 0},
        {"pretty_no_choices_one_line", "{\n  \"choices\": []\n}\n", -1,
         R"(openai: no choices in reply: {   "choices": [] })", "", {}, nullptr, 0, 0},
        {"provider_message_one_line", R"({"error":{"message":"quota\nexceeded\n"}})", -1,
         "openai: provider error: quota exceeded", "", {}, nullptr, 0, 0},
        {"choice_without_message", R"({"choices":[{"delta":{}}]})", -1, "openai: choice without a message", "", {},
         nullptr, 0, 0},
        {"answer", R"({"choices":[{"message":{"content":"Hello"}}],"usage":{"prompt_tokens":5,"completion_tokens":1}})",
         0, "", "Hello", {}, nullptr, 5, 1},
        {"input_output_tokens", R"({"choices":[{"message":{"content":"x"}}],"usage":{"input_tokens":12,"output_tokens":3}})",
         0, "", "x", {}, nullptr, 12, 3},
        {"negative_tokens_fall_back",
         R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":-1,"input_tokens":4,"completion_tokens":"9"}})",
         0, "", "x", {}, nullptr, 4, 0},
        {"two_tool_calls_raw_array_kept", two_calls, 0, "", "",
         {{"c1", "read", R"({"path":"a]b"})"}, {"c2", "list", R"(["]"])"}},
         R"([{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a]b\"}"}},)"
         R"({"id":"c2","type":"function","function":{"name":"list","arguments":"[\"]\"]"}}])",
         7, 2},
        {"call_without_function_or_string_arguments",
         R"({"choices":[{"message":{"content":"t","tool_calls":[{"id":"x"},{"function":{"name":"n","arguments":{"a":1}}}]}}]})",
         0, "", "t", {{"x", "", ""}, {"", "n", ""}},
         R"([{"id":"x"},{"function":{"name":"n","arguments":{"a":1}}}])", 0, 0},
        {"error_null_is_no_error", R"({"error":null,"choices":[{"message":{"content":"fine"}}]})", 0, "", "fine", {},
         nullptr, 0, 0},
        {"empty_tool_calls_is_an_answer", R"({"choices":[{"message":{"content":"a","tool_calls":[]}}]})", 0, "", "a",
         {}, nullptr, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Zeroed first, so that tw_reply_free at the end of the loop gets defined contents for the
        // failing rows too.
        tw_reply reply{};
        Buf err;
        EXPECT_EQ(tw_openai_reply(c.body, &reply, err.get()), c.rc);
        EXPECT_EQ(std::string(err.view()), c.err);
        if (c.rc == 0) {
            // No HTTP is involved here, so the parser itself must set 200 for a good body.
            EXPECT_EQ(reply.status, 200);
            // Building a std::string from a null pointer is undefined, so a missing text has to
            // end the test here.
            ASSERT_NE(reply.text, nullptr);
            EXPECT_EQ(std::string(reply.text), c.text);
            // The loop indexes c.calls by the reply's own count, so unequal sizes must stop the
            // test before it reads past the end.
            ASSERT_EQ(reply.ncalls, c.calls.size());
            for (size_t i = 0; i < reply.ncalls; ++i) {
                EXPECT_EQ(reply.calls[i].id, c.calls[i][0]);
                EXPECT_EQ(reply.calls[i].name, c.calls[i][1]);
                EXPECT_EQ(reply.calls[i].arguments, c.calls[i][2]);
            }
            if (c.tool_calls_json) EXPECT_STREQ(reply.tool_calls_json, c.tool_calls_json);
            else EXPECT_EQ(reply.tool_calls_json, nullptr);
            EXPECT_EQ(reply.prompt_tokens, c.prompt);
            EXPECT_EQ(reply.completion_tokens, c.completion);
        }
        tw_reply_free(&reply);
    }
}

// One line fed to the accumulator and what it must answer.
struct Fed {
    // Some rows end the line with a newline and some do not; both forms must be accepted.
    std::string line;
    // In these tables 1 means the line added text to show, 0 that it was accepted with nothing to
    // show, and -1 that it failed.
    int rc;
    // The text shown for this one line, not the text gathered so far.
    std::string delta;
};

struct SseCase {
    const char *name;
    std::vector<Fed> lines;
    std::string err;
    // Looks at the accumulator and the finished reply. Null in the rows whose line fails, and
    // finishing is then skipped.
    std::function<void(const tw_sse *, const tw_reply &)> check;
};

TEST(Sse, LinesAndFinish) {
    const SseCase cases[] = {
        {"ignored_lines",
         {{": keep-alive\n", 0, ""}, {"\n", 0, ""}, {"", 0, ""}, {"   \t\n", 0, ""}, {"event: message\n", 0, ""},
          {"id: 4\n", 0, ""}},
         "",
         [](const tw_sse *s, const tw_reply &r) {
             EXPECT_EQ(s->content.len, 0u);
             EXPECT_EQ(tw_sse_done(s), 0);
             // A stream without any content still gives an empty string, not a null pointer.
             EXPECT_STREQ(r.text, "");
             EXPECT_EQ(r.ncalls, 0u);
         }},
        {"done_with_and_without_space", {{"data:[DONE]", 0, ""}}, "",
         [](const tw_sse *s, const tw_reply &) { EXPECT_EQ(tw_sse_done(s), 1); }},
        {"done_after_space", {{"data: [DONE]\n", 0, ""}, {R"(data: {"choices":[{"delta":{"content":"late"}}]})", 1, "late"}},
         "", [](const tw_sse *s, const tw_reply &r) {
             EXPECT_EQ(tw_sse_done(s), 1);
             EXPECT_STREQ(r.text, "late"); // lines after the terminator still count
         }},
        {"content_pieces",
         {{R"(data: {"choices":[{"delta":{"content":"Hel"}}]})" "\n", 1, "Hel"},
          {R"(  data:{"choices":[{"delta":{"content":"lo"}}]})", 1, "lo"},
          {R"(data: {"choices":[{"delta":{"content":null}}]})", 0, ""},
          {R"(data: {"choices":[]})", 0, ""},
          {R"(data: {"choices":[{"delta":"x"}]})", 0, ""}},
         "",
         [](const tw_sse *, const tw_reply &r) {
             EXPECT_EQ(r.status, 200);
             // "Hel" and "lo" are joined. The null content, the empty choices and the delta that
             // is not an object are accepted and add nothing.
             EXPECT_STREQ(r.text, "Hello");
             EXPECT_EQ(r.ncalls, 0u);
             EXPECT_EQ(r.tool_calls_json, nullptr);
         }},
        {"reasoning_is_visible_but_not_the_answer",
         {{R"(data: {"choices":[{"delta":{"reasoning_content":"think"}}]})", 1, "think"},
          {R"(data: {"choices":[{"delta":{"content":"A"}}]})", 1, "A"}},
         "",
         [](const tw_sse *s, const tw_reply &r) {
             // Reasoning is returned as a delta like answer text, but it collects in a buffer of
             // its own, so r.text holds "A" alone.
             EXPECT_EQ(std::string(s->reasoning.data), "think");
             EXPECT_STREQ(r.text, "A");
         }},
        {"tool_call_in_three_chunks",
         {{R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"read","arguments":"{\"path\":"}}]}}]})",
           1, "read"},
          {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"a.txt\"}"}}]}}]})", 0, ""},
          {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c2","function":{"name":"other"}}]}}]})", 0, ""}},
         "",
         [](const tw_sse *s, const tw_reply &r) {
             // The name was reported as a delta once, by the chunk that brought it, and can still
             // be asked for by slot number.
             EXPECT_STREQ(tw_sse_tool_start(s, 0), "read");
             EXPECT_EQ(tw_sse_tool_start(s, 1), nullptr);
             // The third chunk also has index 0, so its id "c2" and name "other" meet a filled
             // slot. The first id and name stay, and no second call appears.
             ASSERT_EQ(r.ncalls, 1u);
             EXPECT_STREQ(r.calls[0].id, "c1");
             EXPECT_STREQ(r.calls[0].name, "read");
             EXPECT_STREQ(r.calls[0].arguments, R"({"path":"a.txt"})");
             // Here the array is built from the slot, not quoted from the wire, so the joined
             // arguments have to be escaped again as a JSON string.
             EXPECT_STREQ(r.tool_calls_json, R"([{"id":"c1","type":"function","function":{"name":"read",)"
                                             R"("arguments":"{\"path\":\"a.txt\"}"}}])");
         }},
        {"element_without_index_joins_the_last_slot",
         {{R"(data: {"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"a"}}]}}]})", 0, ""},
          {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":2,"id":"z","function":{"name":"n\"q"}}]}}]})", 1, "n\"q"},
          {R"(data: {"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"b"}}]}}]})", 0, ""}},
         "",
         [](const tw_sse *s, const tw_reply &r) {
             // The first element has no index and opens slot 0. Index 2 then extends the slots to
             // three, and the last element, again without an index, goes to slot 2.
             EXPECT_EQ(s->nslots, 3u);
             ASSERT_EQ(r.ncalls, 3u);
             // No id was ever sent for this slot, so finishing supplies one.
             EXPECT_STREQ(r.calls[0].id, "call-0");
             EXPECT_STREQ(r.calls[0].arguments, "a");
             EXPECT_STREQ(r.calls[1].id, "call-0");
             EXPECT_STREQ(r.calls[1].name, "");
             EXPECT_STREQ(r.calls[2].arguments, "b");
             EXPECT_STREQ(r.tool_calls_json,
                          R"([{"id":"call-0","type":"function","function":{"name":"","arguments":"a"}},)"
                          R"({"id":"call-0","type":"function","function":{"name":"","arguments":""}},)"
                          R"({"id":"z","type":"function","function":{"name":"n\"q","arguments":"b"}}])");
         }},
        {"argument_fragments_alone_make_no_call",
         {{R"(data: {"choices":[{"delta":{"content":"x","tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})", 1, "x"}},
         "",
         [](const tw_sse *, const tw_reply &r) {
             // The slot holds arguments but got neither an id nor a name, so the reply counts as a
             // plain answer.
             EXPECT_EQ(r.ncalls, 0u);
             EXPECT_EQ(r.tool_calls_json, nullptr);
         }},
        {"usage_replaces",
         {{R"(data: {"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5}})", 0, ""},
          {R"(data: {"choices":[],"usage":null})", 0, ""},
          {R"(data: {"usage":{"input_tokens":20,"output_tokens":7}})", 0, ""}},
         "",
         [](const tw_sse *s, const tw_reply &r) {
             long p = 0, c = 0;
             // The counts are those of the last usage report, 20 and 7, and not sums such as 30
             // and 12. The names input_tokens and output_tokens are accepted as well.
             EXPECT_EQ(tw_sse_usage(s, &p, &c), 1);
             EXPECT_EQ(p, 20);
             EXPECT_EQ(c, 7);
             EXPECT_EQ(r.prompt_tokens, 20);
             EXPECT_EQ(r.completion_tokens, 7);
         }},
        {"index_8_is_too_many",
         {{R"(data: {"choices":[{"delta":{"tool_calls":[{"index":8,"id":"x"}]}}]})", -1, ""}},
         "sse: too many tool calls", nullptr},
        {"unparseable_line_one_line_in_the_message", {{"data: {\"choices\":[\r\n", -1, ""}},
         "sse: unparseable data line: {\"choices\":[", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tw_sse *sse = tw_sse_new();
        ASSERT_NE(sse, nullptr);
        // err is shared by all lines of a case and compared once after the last, while delta is
        // compared for each line.
        Buf err, delta;
        for (const auto &f : c.lines) {
            SCOPED_TRACE(f.line);
            // Without the clearing, text from the line before could still be there and hide a line
            // that adds nothing.
            tw_buf_clear(delta.get());
            EXPECT_EQ(tw_sse_line(sse, f.line.c_str(), delta.get(), err.get()), f.rc);
            EXPECT_EQ(std::string(delta.view()), f.delta);
        }
        EXPECT_EQ(std::string(err.view()), c.err);
        // An empty std::function tests false, which is how the rows with a failing line leave out
        // the finishing step.
        if (c.check) {
            tw_reply reply{};
            EXPECT_EQ(tw_sse_finish(sse, &reply, err.get()), 0);
            // The checks read buffers and slots inside the accumulator, so it must not be freed
            // until they have run.
            c.check(sse, reply);
            tw_reply_free(&reply);
        }
        tw_sse_free(sse);
    }
}

// Null must give each function's own quiet value: -1 for feeding and finishing, 0 for usage and
// done, a null pointer for the tool name.
TEST(Sse, NullArguments) {
    Buf b;
    EXPECT_EQ(tw_sse_line(nullptr, "data: {}", b.get(), b.get()), -1);
    EXPECT_EQ(tw_sse_usage(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(tw_sse_done(nullptr), 0);
    EXPECT_EQ(tw_sse_tool_start(nullptr, 0), nullptr);
    tw_reply reply{};
    EXPECT_EQ(tw_sse_finish(nullptr, &reply, b.get()), -1);
    tw_sse *fresh = tw_sse_new();
    // A new accumulator has seen no usage, so the answer is 0, and the null output pointers must
    // be tolerated.
    EXPECT_EQ(tw_sse_usage(fresh, nullptr, nullptr), 0);
    tw_sse_free(fresh);
    tw_sse_free(nullptr);
}

} // namespace
