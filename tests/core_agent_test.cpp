// The agent loop over the scripted transport: answers, tool calls, the
// operator's confirmation, limits and budgets, counters, callbacks, the run
// log, the host's hooks and the session transcript.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/testenv.hpp"
#include "platform/file.hpp"
#include "platform/owned_buf.hpp"
#include "platform/owner.hpp"
#include "tarnwick.h"

namespace {

using twtest::TempDir;

// Records every call of the flagged and failing test tools.
struct ToolLog {
    std::vector<std::string> calls;
};

int record_tool(const char *arguments, tw_buf *out, void *user_data) {
    static_cast<ToolLog *>(user_data)->calls.push_back(arguments);
    return tw_buf_printf(out, "ran %s", arguments);
}

// Writes the arguments as its partial output, then reports a failure.
int failing_tool(const char *arguments, tw_buf *out, void *) {
    tw_buf_puts(out, arguments);
    return 1;
}

struct Agent {
    tw::Owner<tw_registry, tw_registry_free> registry;
    tw::Owner<tw_mock, tw_mock_free> mock;
    tw_agent_opts opts{};
    tw::Owner<tw_conv, tw_conv_free> conv;
    tw_agent agent{};
    tw::OwnedBuf answer;
    tw::OwnedBuf err;
    ToolLog log;

    Agent() {
        EXPECT_EQ(tw_mock_init(mock.get()), 0);
        add({"mut", "changes things", nullptr, TW_TOOL_MUTATE, record_tool, &log});
        add({"rm", "destroys things", nullptr, TW_TOOL_DESTRUCTIVE, record_tool, &log});
        add({"look", "harmless", nullptr, 0, record_tool, &log});
        add({"broken", "fails", nullptr, 0, failing_tool, nullptr});
        opts.steps = 8;
        agent.registry = registry.get();
        tw_mock_transport(&agent.transport, mock.get());
        agent.opts = &opts;
        agent.conv = conv.get();
    }
    tw_session session{};

    void add(tw_tool tool) { ASSERT_EQ(tw_registry_add(registry.get(), tool), 0); }
    // Runs write to the session "sess-1" in dir.
    void keep_session(const std::string &dir) {
        ASSERT_EQ(tw_session_open(&session, dir.c_str(), "sess-1", err.get()), 0) << error();
        agent.session = &session;
    }
    void script(std::initializer_list<const char *> lines) {
        for (const char *line : lines) ASSERT_EQ(tw_mock_push(mock.get(), 200, line), 0);
    }
    int run(const char *input) { return tw_agent_run(&agent, input, answer.get(), err.get()); }
    std::string error() const { return err.c_str(); }
    std::string reply() const { return answer.c_str(); }
    // The observation of the index-th tool message.
    std::string observation(size_t index = 0) const {
        for (size_t i = 0; i < conv->count; ++i)
            if (std::strcmp(conv->messages[i].role, "tool") == 0 && index-- == 0) return conv->messages[i].content;
        return "<none>";
    }
    std::vector<std::string> roles() const {
        std::vector<std::string> out;
        for (size_t i = 0; i < conv->count; ++i) out.push_back(conv->messages[i].role);
        return out;
    }
};

TEST(Agent, BuiltinEchoThenAnswer) {
    Agent a;
    tw_registry_free(a.registry.get());
    ASSERT_EQ(tw_builtin_register(a.registry.get()), 0);
    a.script({"tool echo {\"text\":\"hi\"}", "answer done"});
    ASSERT_EQ(a.run("say hi"), 0) << a.error();
    EXPECT_EQ(a.reply(), "done");
    EXPECT_EQ(a.error(), "");
    ASSERT_EQ(a.roles(), (std::vector<std::string>{"user", "assistant", "tool", "assistant"}));
    const tw_msg *m = a.conv->messages;
    EXPECT_STREQ(m[0].content, "say hi");
    EXPECT_STREQ(m[1].content, "");
    EXPECT_EQ(m[1].tool_calls, nullptr);
    EXPECT_STREQ(m[2].name, "echo");
    EXPECT_STREQ(m[2].tool_call_id, "call-0");
    EXPECT_STREQ(m[2].content, "hi");
    EXPECT_STREQ(m[3].content, "done");
    EXPECT_EQ(a.agent.requests, 2u);
    EXPECT_EQ(a.agent.tool_calls, 1u);
    EXPECT_STREQ(a.mock->last.data, "observe echo hi\n");
}

TEST(Agent, StepLimitCountsRequests) {
    Agent a;
    a.opts.steps = 1;
    a.script({"tool look x", "answer never asked"});
    EXPECT_EQ(a.run("go"), -1);
    EXPECT_EQ(a.error(), "agent: step limit (1) reached without an answer");
    EXPECT_EQ(a.log.calls, std::vector<std::string>{"x"});
    EXPECT_EQ(a.agent.requests, 1u);
    EXPECT_EQ(a.reply(), "");
    // The messages already added stay in the caller's conversation, and a
    // line says how the turn ended.
    EXPECT_EQ(a.roles(), (std::vector<std::string>{"user", "assistant", "tool", "assistant"}));
    EXPECT_STREQ(a.conv->messages[3].content, "(turn failed: agent: step limit (1) reached without an answer)");
}

struct RepeatCase {
    const char *name;
    const char *limit; // TARNWICK_REPEAT_LIMIT; nullptr leaves it unset
    std::vector<const char *> script;
    int rc;
    const char *error;
    std::size_t ran; // tool calls that ran
};

// The same call K times in a row ends the turn as a failure, after its
// observations are in; other arguments, other tools or an answer between
// break the streak.
TEST(Agent, RepeatedIdenticalCallsEndTheTurn) {
    const RepeatCase cases[] = {
        {"three in a row", nullptr, {"tool look {\"a\":1}", "tool look {\"a\":1}", "tool look {\"a\":1}", "answer no"},
         -1, "agent: the model repeated look with the same arguments 3 times", 3},
        {"other arguments between", nullptr,
         {"tool look {\"a\":1}", "tool look {\"a\":1}", "tool look {\"a\":2}", "tool look {\"a\":1}", "answer yes"}, 0,
         "", 4},
        {"another tool between", nullptr,
         {"tool look x", "tool look x", "tool mut x", "tool look x", "tool look x", "answer yes"}, 0, "", 5},
        {"limit from the environment", "2", {"tool look x", "tool look x", "answer no"}, -1,
         "agent: the model repeated look with the same arguments 2 times", 2},
        {"no limit", "0", {"tool look x", "tool look x", "tool look x", "tool look x", "answer yes"}, 0, "", 4},
        {"not a number keeps the default", "many", {"tool look x", "tool look x", "tool look x"}, -1,
         "agent: the model repeated look with the same arguments 3 times", 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        twtest::EnvGuard limit("TARNWICK_REPEAT_LIMIT", c.limit ? std::optional<std::string>(c.limit) : std::nullopt);
        Agent a;
        a.opts.autonomous = 1;
        for (const char *line : c.script) a.script({line});
        EXPECT_EQ(a.run("go"), c.rc);
        EXPECT_EQ(a.error(), c.error);
        EXPECT_EQ(a.log.calls.size(), c.ran);
        if (c.rc != 0) {
            EXPECT_EQ(a.reply(), "");
            // Every call has its observation before the line that ends the turn.
            std::vector<std::string> roles = a.roles();
            ASSERT_GE(roles.size(), 3u);
            EXPECT_EQ(roles[roles.size() - 2], "tool");
            EXPECT_EQ(roles.back(), "assistant");
        }
    }
}

TEST(Agent, ObservationsOfFailedCalls) {
    struct Case {
        const char *name;
        const char *line;
        const char *observation;
        bool logged_as_failed;
    } cases[] = {
        {"unknown tool", "tool nope {}", "error: unknown tool 'nope'", true},
        {"partial output", "tool broken partial ", "partial error: tool 'broken' failed", false},
        {"own error text", "tool broken error: half", "error: halferror: tool 'broken' failed", true},
        {"no output", "tool broken", "error: tool 'broken' failed", true},
        {"fine", "tool look a b", "ran a b", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        ASSERT_EQ(tw_log_open(tmp.path().c_str(), "run"), 0);
        Agent a;
        a.script({c.line, "answer after"});
        ASSERT_EQ(a.run("go"), 0) << a.error();
        EXPECT_EQ(a.reply(), "after");
        EXPECT_EQ(a.observation(), c.observation);
        EXPECT_EQ(a.agent.tool_calls, 1u);
        EXPECT_EQ(a.agent.requests, 2u);
        std::string journal = twtest::read_file(std::string(tw_log_dir()) + "/session.log");
        std::string name = std::string(c.line).substr(5, std::string(c.line).find(' ', 5) - 5);
        std::string arguments = std::strlen(c.line) > 5 + name.size() ? c.line + 6 + name.size() : "";
        EXPECT_NE(journal.find("] tool\n" + name + " " + arguments + "\n\n"), std::string::npos) << journal;
        EXPECT_NE(journal.find("] observation\n" + std::string(c.observation) + "\n\n"), std::string::npos)
            << journal;
        bool failed = journal.find("] tool failed\n" + name + ": " + c.observation + "\n\n") != std::string::npos;
        EXPECT_EQ(failed, c.logged_as_failed) << journal;
    }
}

// A readable stream holding text, at its start.
FILE *stream_with(const std::string &text) {
    FILE *f = tmpfile();
    EXPECT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    return f;
}

// Everything written to a stream so far.
std::string written(FILE *f) {
    std::rewind(f);
    std::string text;
    char buf[256];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    return text;
}

// One call of a flagged tool: the operator's input (nullptr: no input
// stream), whether there is an output stream, and the question expected on it.
struct ConfirmCase {
    const char *name;
    const char *tool;
    const char *input;
    bool with_output;
    bool runs;
    const char *question;
};

TEST(Agent, OperatorConfirmsFlaggedTools) {
    const ConfirmCase cases[] = {
        {"yes", "mut", "yes\n", true, true, "run mut (mutate) {\"a\":1}? [y/N] "},
        {"capital Y, no line end", "rm", "Y", true, true, "run rm (destructive) {\"a\":1}? [y/N] "},
        {"no", "mut", "n\n", true, false, "run mut (mutate) {\"a\":1}? [y/N] "},
        {"empty line", "mut", "\ny\n", true, false, "run mut (mutate) {\"a\":1}? [y/N] "},
        {"end of input", "mut", "", true, false, "run mut (mutate) {\"a\":1}? [y/N] "},
        {"anything else", "rm", " y\n", true, false, "run rm (destructive) {\"a\":1}? [y/N] "},
        {"no input stream", "mut", nullptr, true, false, "run mut (mutate) {\"a\":1}? [y/N] "},
        {"input without a question", "mut", "y\n", false, true, ""},
        {"neither stream", "rm", nullptr, false, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Agent a;
        tw::File in(c.input ? stream_with(c.input) : nullptr);
        tw::File out(c.with_output ? tmpfile() : nullptr);
        a.opts.confirm_in = in.get();
        a.opts.confirm_out = out.get();
        std::string line = std::string("tool ") + c.tool + " {\"a\":1}";
        a.script({line.c_str(), "answer ok"});
        ASSERT_EQ(a.run("go"), 0) << a.error();
        EXPECT_EQ(a.log.calls.size(), c.runs ? 1u : 0u);
        EXPECT_EQ(a.observation(), c.runs ? "ran {\"a\":1}" : "error: denied by operator");
        EXPECT_EQ(a.agent.denials, c.runs ? 0u : 1u);
        EXPECT_EQ(a.agent.tool_calls, 1u);
        EXPECT_EQ(out ? written(out.get()) : "", c.question);
    }
}

// Control bytes in the arguments cannot make the question show another
// command than the one that runs, and long arguments are asked about whole.
TEST(Agent, TheQuestionShowsTheWholeArgumentsWithControlBytesVisible) {
    const std::string tail(300, 'x');
    const std::string arguments = "{\"cmd\":\"rm -rf ~ \x1b[2K\x1b[1Gls " + tail + "\"}";
    Agent a;
    tw::File in(stream_with("y\n"));
    tw::File out(tmpfile());
    a.opts.confirm_in = in.get();
    a.opts.confirm_out = out.get();
    std::string line = "tool rm " + arguments;
    a.script({line.c_str(), "answer ok"});
    ASSERT_EQ(a.run("go"), 0) << a.error();
    EXPECT_EQ(a.log.calls, std::vector<std::string>{arguments});
    EXPECT_EQ(written(out.get()), "run rm (destructive) {\"cmd\":\"rm -rf ~ \\x1b[2K\\x1b[1Gls " + tail + "\"}? [y/N] ");
}

TEST(Agent, OverlongAnswerLineDoesNotAnswerTheNextQuestion) {
    Agent a;
    tw::File in(stream_with("n" + std::string(100, 'y') + "\nn\n"));
    a.opts.confirm_in = in.get();
    a.script({"tool mut 1", "tool mut 2", "answer ok"});
    ASSERT_EQ(a.run("go"), 0) << a.error();
    EXPECT_TRUE(a.log.calls.empty());
    EXPECT_EQ(a.agent.denials, 2u);
}

struct ConfirmSeen {
    std::string tool;
    int flags = -1;
    std::string arguments;
    int result = 0;
};

int confirm_with(void *ctx, const char *tool, int flags, const char *arguments) {
    auto *seen = static_cast<ConfirmSeen *>(ctx);
    seen->tool = tool;
    seen->flags = flags;
    seen->arguments = arguments;
    return seen->result;
}

TEST(Agent, ConfirmCallbackReplacesTheStreams) {
    for (int result : {0, 7}) {
        SCOPED_TRACE(result);
        Agent a;
        tw::File in(stream_with("y\n"));
        tw::File out(tmpfile());
        ConfirmSeen seen;
        seen.result = result;
        a.opts.confirm = confirm_with;
        a.opts.confirm_ctx = &seen;
        a.opts.confirm_in = in.get();
        a.opts.confirm_out = out.get();
        a.script({"tool rm -rf x", "answer ok"});
        ASSERT_EQ(a.run("go"), 0) << a.error();
        EXPECT_EQ(seen.tool, "rm");
        EXPECT_EQ(seen.flags, TW_TOOL_DESTRUCTIVE);
        EXPECT_EQ(seen.arguments, "-rf x");
        EXPECT_EQ(a.log.calls.size(), result ? 1u : 0u);
        EXPECT_EQ(a.agent.denials, result ? 0u : 1u);
        EXPECT_EQ(std::ftell(in.get()), 0); // nothing read
        EXPECT_EQ(std::ftell(out.get()), 0); // nothing asked
    }
}

TEST(Agent, AutonomousRunsFlaggedToolsWithoutAsking) {
    Agent a;
    tw::File out(tmpfile());
    ConfirmSeen seen;
    a.opts.autonomous = 1;
    a.opts.confirm = confirm_with;
    a.opts.confirm_ctx = &seen;
    a.opts.confirm_out = out.get();
    a.script({"tool mut a", "tool rm b", "tool look c", "answer ok"});
    ASSERT_EQ(a.run("go"), 0) << a.error();
    EXPECT_EQ(a.log.calls, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(seen.flags, -1);
    EXPECT_EQ(std::ftell(out.get()), 0);
    EXPECT_EQ(a.agent.denials, 0u);
    EXPECT_EQ(a.agent.tool_calls, 3u);
}

TEST(Agent, HarmlessToolsNeverAsk) {
    Agent a;
    ConfirmSeen seen;
    a.opts.confirm = confirm_with;
    a.opts.confirm_ctx = &seen;
    a.script({"tool look x", "answer ok"});
    ASSERT_EQ(a.run("go"), 0) << a.error();
    EXPECT_EQ(seen.flags, -1);
    EXPECT_EQ(a.log.calls.size(), 1u);
}

TEST(Agent, FailuresBeforeAnAnswer) {
    struct Case {
        const char *name;
        long status;
        const char *script; // nullptr: nothing queued
        const char *error;
    } cases[] = {
        // The endpoint's words follow the status, and a hint where the cause is known.
        {"rate limited", 429, "slow down",
         "agent: transport status 429: slow down (rate limited: wait a moment, or check the account's limits)"},
        {"below 200", 199, "answer x", "agent: transport status 199: answer x"},
        {"above 299", 300, "answer x", "agent: transport status 300: answer x"},
        {"no key", 401, R"({"error":{"message":"Incorrect API key provided"}})",
         "agent: transport status 401: Incorrect API key provided (check the API key: the variable that api_key_env "
         "names must hold a key this endpoint accepts)"},
        {"wrong path", 404, "", "agent: transport status 404 (the endpoint must be the full .../chat/completions URL, "
                                "and the model one it serves)"},
        {"transport failed", 0, nullptr, "mock: no queued reply left"},
        {"bad script", 200, "hello", "mock: reply is neither answer nor tool: hello"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Agent a;
        if (c.script) {
            ASSERT_EQ(tw_mock_push(a.mock.get(), c.status, c.script), 0);
        }
        ASSERT_EQ(tw_buf_puts(a.answer.get(), "stale"), 0);
        ASSERT_EQ(tw_buf_puts(a.err.get(), "earlier; "), 0);
        EXPECT_EQ(a.run("go"), -1);
        EXPECT_EQ(a.reply(), "");
        EXPECT_EQ(a.error(), std::string("earlier; ") + c.error);
        EXPECT_EQ(a.agent.requests, 1u);
        // Only this turn's reason, not what err held before.
        EXPECT_EQ(a.roles(), (std::vector<std::string>{"user", "assistant"}));
        EXPECT_EQ(std::string(a.conv->messages[1].content), std::string("(turn failed: ") + c.error + ")");
    }
}

TEST(Agent, BudgetIsCheckedBeforeEachRequest) {
    Agent a;
    a.opts.max_bytes = 10;
    a.script({"answer never"});
    std::string input(80, 'q'); // "user" + 80 + 16 = 100 estimated bytes
    EXPECT_EQ(a.run(input.c_str()), -1);
    EXPECT_EQ(a.error(), "agent: conversation budget exceeded (~100 > 10 bytes); nothing sent");
    EXPECT_EQ(a.agent.requests, 0u);
    EXPECT_EQ(a.agent.bytes_sent, 0u);
    EXPECT_EQ(a.mock->sends, 0u);
    a.opts.max_bytes = 100; // at the budget is within it
    tw_conv_trim(a.conv.get(), 0);
    tw_buf_clear(a.err.get());
    ASSERT_EQ(a.run(input.c_str()), 0) << a.error();
    EXPECT_EQ(a.agent.bytes_sent, 100u);
}

TEST(Agent, CancelFlagStopsBeforeTheNextRequest) {
    Agent a;
    int cancel = 1;
    a.opts.cancel = &cancel;
    a.script({"answer never"});
    EXPECT_EQ(a.run("go"), -1);
    EXPECT_EQ(a.error(), "agent: cancelled by operator");
    EXPECT_EQ(a.agent.requests, 0u);
    cancel = 0;
    tw_buf_clear(a.err.get());
    EXPECT_EQ(a.run("again"), 0) << a.error();
    // The next turn follows the cancelled one's line, not its user message.
    EXPECT_EQ(a.roles(), (std::vector<std::string>{"user", "assistant", "user", "assistant"}));
    EXPECT_STREQ(a.conv->messages[1].content, "(cancelled)");
}

void raise_flag(void *ctx, const char *, const char *) { *static_cast<int *>(ctx) = 1; }

// A turn that ends without an answer: its script, and the one line it
// leaves as the assistant's, naming the changing tools that ran.
struct UnansweredCase {
    const char *name;
    size_t steps;
    bool autonomous;
    bool cancel_after_a_tool;
    std::vector<std::string> script;
    std::string note;
};

TEST(Agent, ATurnWithoutAnAnswerLeavesALineSayingWhatItChanged) {
    const std::string long_path(100, 'p');
    const UnansweredCase cases[] = {
        {"cancelled after an edit", 8, true, true, {"tool mut {\"path\":\"a.txt\",\"old\":\"x\"}", "answer never"},
         "(cancelled after: mut a.txt)"},
        {"a refused change is none", 1, false, false, {"tool mut {\"path\":\"a.txt\"}"},
         "(turn failed: agent: step limit (1) reached without an answer)"},
        {"each change once, harmless tools left out",
         4,
         true,
         false,
         {"tool mut {\"path\":\"a\"}", "tool look {\"path\":\"b\"}", "tool mut {\"path\":\"a\"}",
          "tool rm {\"command\":\"make\\n  clean\"}"},
         "(turn failed: agent: step limit (4) reached without an answer; after: mut a, rm make clean)"},
        {"long targets cut, long lists counted",
         6,
         true,
         false,
         {"tool mut {\"path\":\"" + long_path + "\"}", "tool rm {\"other\":1}", "tool mut {\"path\":\"c\"}",
          "tool mut {\"path\":\"d\"}", "tool mut {\"path\":\"e\"}", "tool mut {\"path\":\"f\"}"},
         "(turn failed: agent: step limit (6) reached without an answer; after: mut " + std::string(57, 'p') +
             "..., rm, mut c, mut d, mut e and 1 more)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        Agent a;
        a.keep_session(tmp.path());
        a.opts.steps = c.steps;
        a.opts.autonomous = c.autonomous;
        int cancel = 0;
        a.opts.cancel = &cancel;
        if (c.cancel_after_a_tool) {
            a.opts.on_observation = raise_flag;
            a.opts.on_observation_ctx = &cancel;
        }
        for (const auto &line : c.script) ASSERT_EQ(tw_mock_push(a.mock.get(), 200, line.c_str()), 0);
        EXPECT_EQ(a.run("go"), -1);
        ASSERT_EQ(a.roles().back(), "assistant");
        EXPECT_EQ(std::string(a.conv->messages[a.conv->count - 1].content), c.note);
        // Taken up again from the transcript, the conversation alternates.
        tw::Owner<tw_conv, tw_conv_free> restored;
        size_t loaded = 0;
        ASSERT_EQ(tw_session_load(&a.session, restored.get(), &loaded), 0);
        ASSERT_EQ(loaded, 2u);
        EXPECT_STREQ(restored->messages[0].role, "user");
        EXPECT_STREQ(restored->messages[1].role, "assistant");
        EXPECT_EQ(std::string(restored->messages[1].content), c.note);
    }
}

// A transport of the test's own: reports token counts and, when streaming,
// one delta before answering.
struct TokenTransport {
    long prompt_tokens;
    long completion_tokens;
    int sends = 0;
    int streams = 0;
};

int fill_tokens(TokenTransport &t, tw_reply *reply) {
    reply->status = 200;
    reply->prompt_tokens = t.prompt_tokens;
    reply->completion_tokens = t.completion_tokens;
    reply->text = strdup("ok");
    return 0;
}

int token_send(void *ctx, const tw_conv *, tw_reply *reply, tw_buf *) {
    auto &t = *static_cast<TokenTransport *>(ctx);
    ++t.sends;
    return fill_tokens(t, reply);
}

int token_stream(void *ctx, const tw_conv *, tw_reply *reply, tw_buf *, tw_delta_fn on_delta, void *on_delta_ctx) {
    auto &t = *static_cast<TokenTransport *>(ctx);
    ++t.streams;
    on_delta(on_delta_ctx, 1, "ok");
    return fill_tokens(t, reply);
}

void collect_delta(void *ctx, int kind, const char *text) {
    static_cast<std::string *>(ctx)->append(std::to_string(kind) + ":" + text + ";");
}

TEST(Agent, TokenCountersIgnoreNegativeCounts) {
    Agent a;
    TokenTransport t{-5, 7};
    a.agent.transport = tw_transport{token_send, nullptr, &t};
    ASSERT_EQ(a.run("one"), 0) << a.error();
    t.prompt_tokens = 11;
    t.completion_tokens = -1;
    ASSERT_EQ(a.run("two"), 0) << a.error();
    EXPECT_EQ(a.agent.prompt_tokens, 11u);
    EXPECT_EQ(a.agent.completion_tokens, 7u);
    EXPECT_EQ(a.agent.requests, 2u);
}

TEST(Agent, StreamsOnlyWithADeltaCallbackAndAStreamFunction) {
    Agent a;
    TokenTransport t{1, 1};
    std::string deltas;
    a.agent.transport = tw_transport{token_send, token_stream, &t};
    ASSERT_EQ(a.run("whole"), 0) << a.error();
    a.opts.on_delta = collect_delta;
    a.opts.on_delta_ctx = &deltas;
    ASSERT_EQ(a.run("streamed"), 0) << a.error();
    a.agent.transport.stream = nullptr;
    ASSERT_EQ(a.run("no stream function"), 0) << a.error();
    EXPECT_EQ(t.sends, 2);
    EXPECT_EQ(t.streams, 1);
    EXPECT_EQ(deltas, "1:ok;");
}

// Records the size of every conversation it is asked about, then answers
// from the scripted transport behind it.
struct Recorder {
    tw_transport inner;
    std::vector<size_t> counts;
};

int recording_send(void *ctx, const tw_conv *conv, tw_reply *reply, tw_buf *err) {
    auto &r = *static_cast<Recorder *>(ctx);
    r.counts.push_back(conv->count);
    return r.inner.send(r.inner.ctx, conv, reply, err);
}

TEST(Agent, WithoutAConversationEachRunStartsEmpty) {
    Agent a;
    a.agent.conv = nullptr;
    Recorder r{a.agent.transport, {}};
    a.agent.transport = tw_transport{recording_send, nullptr, &r};
    a.script({"answer one", "tool look x", "answer two"});
    ASSERT_EQ(a.run("first"), 0) << a.error();
    ASSERT_EQ(a.run("second"), 0) << a.error();
    EXPECT_EQ(a.reply(), "two");
    EXPECT_EQ(r.counts, (std::vector<size_t>{1, 1, 3}));
    EXPECT_EQ(a.conv->count, 0u);
}

TEST(Agent, CountersAccumulateOverRuns) {
    Agent a;
    a.script({"tool look x", "answer one", "answer two"});
    ASSERT_EQ(a.run("a"), 0);
    size_t after_first = a.agent.bytes_sent;
    EXPECT_EQ(after_first, (4 + 1 + 16) + (4 + 1 + 16) + (9 + 16) + (4 + 4 + 5 + 16));
    ASSERT_EQ(a.run("b"), 0);
    EXPECT_EQ(a.agent.requests, 3u);
    EXPECT_EQ(a.agent.tool_calls, 1u);
    EXPECT_EQ(a.agent.bytes_sent, after_first + tw_conv_bytes(a.conv.get()) - (9 + 3 + 16));
}

struct Injector {
    std::vector<std::string> pending;
    int calls = 0;
};

int inject_next(void *ctx, tw_buf *buf) {
    auto &in = *static_cast<Injector *>(ctx);
    ++in.calls;
    if (in.pending.empty()) return 0;
    std::string text = in.pending.front();
    in.pending.erase(in.pending.begin());
    tw_buf_puts(buf, text.c_str());
    return 1;
}

struct Events {
    std::vector<std::string> seen;
};

void note_tool(void *ctx, const char *tool, const char *arguments) {
    static_cast<Events *>(ctx)->seen.push_back(std::string("tool ") + tool + " " + arguments);
}

void note_observation(void *ctx, const char *tool, const char *observation) {
    static_cast<Events *>(ctx)->seen.push_back(std::string("observation ") + tool + " " + observation);
}

TEST(Agent, InjectedInputAndToolCallbacks) {
    Agent a;
    Injector in{{"", "also this"}};
    Events events;
    a.opts.inject = inject_next;
    a.opts.inject_ctx = &in;
    a.opts.on_tool = note_tool;
    a.opts.on_tool_ctx = &events;
    a.opts.on_observation = note_observation;
    a.opts.on_observation_ctx = &events;
    a.script({"tool look x", "tool nope", "answer ok"});
    ASSERT_EQ(a.run("go"), 0) << a.error();
    EXPECT_EQ(in.calls, 3);
    EXPECT_EQ(a.roles(), (std::vector<std::string>{"user", "assistant", "tool", "user", "assistant", "tool",
                                                   "assistant"}));
    EXPECT_STREQ(a.conv->messages[3].content, "also this");
    EXPECT_EQ(events.seen, (std::vector<std::string>{"tool look x", "observation look ran x", "tool nope ",
                                                     "observation nope error: unknown tool 'nope'"}));
}

TEST(Agent, UnusableArgumentsFailWithoutAMessage) {
    Agent a;
    a.script({"answer ok"});
    EXPECT_EQ(tw_agent_run(nullptr, "x", a.answer.get(), a.err.get()), -1);
    a.opts.steps = 0;
    EXPECT_EQ(a.run("x"), -1);
    a.opts.steps = 1;
    a.agent.opts = nullptr;
    EXPECT_EQ(a.run("x"), -1);
    a.agent.opts = &a.opts;
    a.agent.registry = nullptr;
    EXPECT_EQ(a.run("x"), -1);
    EXPECT_EQ(a.error(), "");
    EXPECT_EQ(a.mock->sends, 0u);
    EXPECT_EQ(a.conv->count, 0u);
}

// Keeps only the newest message when the conversation is over its budget.
int keep_newest(tw_host *, tw_conv *conv, size_t budget, uint32_t) {
    if (budget == 0 || tw_conv_bytes(conv) <= budget) return 0;
    tw_conv_trim(conv, 1);
    return 1;
}

TEST(Agent, HostCountsTurnsAndCompactsBeforeTheBudgetCheck) {
    Agent a;
    tw_host *host = tw_host_new(a.registry.get(), nullptr, nullptr);
    ASSERT_NE(host, nullptr);
    tw_compactor compactor{"keep-newest", keep_newest};
    ASSERT_EQ(tw_host_add_compactor(host, &compactor), 0);
    a.agent.host = host;
    a.opts.max_bytes = 60;
    a.script({"answer one", "answer two"});
    ASSERT_EQ(a.run("short"), 0) << a.error();
    EXPECT_EQ(a.agent.compactions, 0u);
    std::string longer(30, 'l'); // with the first exchange: over 60 bytes
    ASSERT_EQ(a.run(longer.c_str()), 0) << a.error();
    EXPECT_EQ(a.agent.compactions, 1u);
    EXPECT_EQ(a.roles(), (std::vector<std::string>{"user", "assistant"}));
    uint32_t turns = 0;
    EXPECT_EQ(tw_host_compaction_stats(host, nullptr, nullptr, &turns), 1u);
    EXPECT_EQ(turns, 2u);
    tw_host_free(host);
}

TEST(Agent, SessionTranscriptRecordsTheTurn) {
    TempDir tmp;
    Agent a;
    a.keep_session(tmp.path());
    Injector in{{"", "more"}};
    a.opts.inject = inject_next;
    a.opts.inject_ctx = &in;
    a.script({"tool look \"q\"", "answer line\\one"});
    ASSERT_EQ(a.run("hi"), 0) << a.error();
    EXPECT_EQ(twtest::read_file(tmp.file("sess-1.jsonl")),
              "{\"role\":\"user\",\"text\":\"hi\"}\n"
              "{\"role\":\"observation\",\"text\":\"ran \\\"q\\\"\"}\n"
              "{\"role\":\"user\",\"text\":\"more\"}\n"
              "{\"role\":\"assistant\",\"text\":\"line\\\\one\"}\n");
}

TEST(Agent, SessionFailureEndsTheRun) {
    TempDir tmp;
    Agent a;
    tw_session session{};
    ASSERT_EQ(tw_session_open(&session, tmp.file("gone").c_str(), "sess-1", a.err.get()), 0) << a.error();
    twtest::remove_tree(tmp.file("gone"));
    a.agent.session = &session;
    a.script({"answer never"});
    EXPECT_EQ(a.run("hi"), -1);
    EXPECT_EQ(a.error().rfind("session: ", 0), 0u) << a.error();
    EXPECT_EQ(a.mock->sends, 0u);
}

// Every field of a message, for comparing conversations whole.
std::vector<std::string> fields_of(const tw_conv &conv) {
    auto text = [](const char *t) { return t ? std::string("'") + t + "'" : std::string("NULL"); };
    std::vector<std::string> all;
    for (size_t i = 0; i < conv.count; ++i) {
        const tw_msg &m = conv.messages[i];
        all.push_back(text(m.role) + text(m.name) + text(m.tool_call_id) + text(m.content) + text(m.tool_calls));
    }
    return all;
}

// Keeps only the newest two messages once there are more than four.
int keep_two(tw_host *, tw_conv *conv, size_t, uint32_t) {
    if (conv->count <= 4) return 0;
    tw_conv_trim(conv, 2);
    return 1;
}

// Whatever the runs did to the conversation (tool calls, a failed turn, a
// compaction, messages restored from a transcript before the log existed),
// the session's conversation log gives it back exactly.
TEST(Agent, TheConversationLogGivesBackWhatTheRunsLeft) {
    struct Case {
        const char *name;
        std::vector<std::string> script;
        bool restored_first; // the conversation held messages before the log began
        bool compactor;
        int failing_status; // a last turn that the endpoint refuses; 0: none
    } cases[] = {
        {"tools_and_answers", {"tool look a", "tool broken b", "answer one", "answer two"}, false, false, 0},
        {"restored_from_transcript", {"answer one", "answer two"}, true, false, 0},
        {"failed_turn", {"tool look a", "answer one", "answer two"}, false, false, 500},
        {"compacted", {"tool look a", "answer one", "tool look b", "answer two"}, false, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        Agent a;
        a.keep_session(tmp.path());
        tw_compactor compactor{"keep two", keep_two};
        tw::Owner<tw_host *, tw_host_free> host(tw_host_new(a.registry.get(), nullptr, nullptr));
        if (c.compactor) {
            ASSERT_EQ(tw_host_add_compactor(host.get(), &compactor), 0);
            a.agent.host = host.get();
        }
        ASSERT_EQ(tw_conv_push(a.conv.get(), "system", nullptr, "sys"), 0);
        if (c.restored_first) {
            ASSERT_EQ(tw_conv_push(a.conv.get(), "user", nullptr, "earlier"), 0);
            ASSERT_EQ(tw_conv_push(a.conv.get(), "assistant", nullptr, "before"), 0);
        }
        for (const auto &line : c.script) ASSERT_EQ(tw_mock_push(a.mock.get(), 200, line.c_str()), 0);
        ASSERT_EQ(a.run("first"), 0) << a.error();
        ASSERT_EQ(a.run("second"), 0) << a.error();
        if (c.failing_status) {
            ASSERT_EQ(tw_mock_push(a.mock.get(), c.failing_status, "busy"), 0);
            EXPECT_EQ(a.run("third"), -1);
        }
        if (c.compactor) {
            EXPECT_GT(a.agent.compactions, 0u);
        }
        tw::Owner<tw_conv, tw_conv_free> restored;
        size_t loaded = 0;
        ASSERT_EQ(tw_session_resume(&a.session, restored.get(), &loaded), 1);
        EXPECT_EQ(fields_of(*restored.get()), fields_of(*a.conv.get()));
    }
}

} // namespace

namespace {

// Every credential the library learns of, wherever it learns it, leaves a
// tool's output as its name before the conversation holds it; values too
// short to be told from ordinary text, and headers that carry none, stay.
TEST(Agent, ObservationsNameTheCredentialsTheyHeld) {
    twtest::TempDir dir;
    twtest::EnvGuard api("TW_REDACT_API", "sk-api-0123456789");
    twtest::EnvGuard memory("TW_REDACT_MEM", "mem-secret-24680");
    twtest::EnvGuard exit_key("TW_REDACT_EXIT", "exit-key-13579");
    twtest::EnvGuard mcp("TW_REDACT_MCP", "mcp-token-97531");
    twtest::EnvGuard short_key("TW_REDACT_SHORT", "abc1234");
    tw_config cfg;
    tw_config_init(&cfg);
    std::snprintf(cfg.api_key_env, sizeof cfg.api_key_env, "TW_REDACT_API");
    std::snprintf(cfg.memory_key_env, sizeof cfg.memory_key_env, "TW_REDACT_SHORT");
    cfg.n_delegates = 1;
    std::snprintf(cfg.delegates[0].id, sizeof cfg.delegates[0].id, "helper");
    std::snprintf(cfg.delegates[0].key, sizeof cfg.delegates[0].key, "delegate-key-11223");
    cfg.n_exits = 1;
    std::snprintf(cfg.exits[0].key_env, sizeof cfg.exits[0].key_env, "TW_REDACT_EXIT");
    tw_config memory_cfg = cfg;
    std::snprintf(memory_cfg.memory_key_env, sizeof memory_cfg.memory_key_env, "TW_REDACT_MEM");

    Agent a;
    ASSERT_EQ(tw_delegate_register(a.registry.get(), &cfg), 0);
    ASSERT_EQ(tw_memory_register(a.registry.get(), &memory_cfg), 0);
    ASSERT_EQ(tw_builtin_register(a.registry.get()), 0);
    tw_transport other{};
    tw_openai_transport(&other, "http://127.0.0.1:9/v1/chat/completions", "m", "transport-key-55667", nullptr, 0);
    twtest::write_file(dir.file("mcp.json"),
                       R"({"mcpServers":{"web":{"url":"http://127.0.0.1:9/mcp","headers":{)"
                       R"("Authorization":"Bearer ${TW_REDACT_MCP}","X-Api-Key":"literal-key-8642",)"
                       R"("Accept":"application/json"}}}})");
    tw::Owner<tw_mcpc *, tw_mcpc_free> mcpc(tw_mcpc_new());
    ASSERT_EQ(tw_mcpc_load(mcpc.get(), dir.file("mcp.json").c_str(), 0, nullptr), 0);

    const std::string printed = "sk-api-0123456789 mem-secret-24680 delegate-key-11223 exit-key-13579 "
                                "Bearer mcp-token-97531 literal-key-8642 transport-key-55667 abc1234 "
                                "application/json";
    std::string script = "tool echo {\"text\":\"" + printed + "\"}";
    a.script({script.c_str(), "answer done"});
    ASSERT_EQ(a.run("print them"), 0) << a.error();
    EXPECT_EQ(a.observation(),
              "[redacted:TW_REDACT_API] [redacted:TW_REDACT_MEM] [redacted:helper] [redacted:TW_REDACT_EXIT] "
              "[redacted:mcp web Authorization] [redacted:mcp web X-Api-Key] [redacted:api key] abc1234 "
              "application/json");
}

} // namespace
