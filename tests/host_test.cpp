// The host object: tables and their limits, widget threads, compaction,
// commands, named transports, and loading real plugins with dlopen.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "frontend_support.hpp"
#include "platform/owned_buf.hpp"
#include "platform/owner.hpp"
#include "tarnwick.h"
#include "fixtures/testenv.hpp"

namespace {

using HostPtr = tw::Owner<tw_host *, tw_host_free>;

// Members go in reverse order: the host, which points at the registry, goes first.
struct HostTest : ::testing::Test {
    tw::Owner<tw_registry, tw_registry_free> registry;
    HostPtr host{tw_host_new(registry.get(), nullptr, nullptr)};
    // The buffer is made at full size because the host writes into it directly. The returned count
    // leaves out the terminator, so resizing to it gives exactly the text, "once: done\n" for
    // instance.
    std::string snapshot(size_t size = 8192) {
        std::string out(size, '\0');
        size_t n = tw_host_widget_snapshot(host.get(), out.data(), out.size());
        out.resize(n);
        return out;
    }
};

std::string build_dir() {
    // The environment variable wins over the path compiled in as a macro of the same name. A
    // variable that is set but empty counts as unset.
    const char *env = std::getenv("TW_BUILD_DIR");
    return env && *env ? env : TW_BUILD_DIR;
}

std::string example_plugin() {
#ifdef TW_EXAMPLE_PLUGIN
    // A path fixed at compile time takes precedence and bypasses build_dir(), so the environment
    // variable has no effect on this plugin then. fault_plugin() has no such shortcut.
    return TW_EXAMPLE_PLUGIN;
#else
    return build_dir() + "/plugins/example/example.so";
#endif
}

std::string fault_plugin(const char *fault) { return build_dir() + "/plugins/example/faults/" + fault + ".so"; }

int ok_tool(const char *, tw_buf *out, void *) { return tw_buf_puts(out, "ran"); }
// Returning 0 accepts the command and ends the host's search. The output shows which handler ran
// and with what arguments. Both user and args are printed as strings, so user must point to text
// whenever this is really called; tests that register it with a null user never run the command.
int accept_cmd(tw_host *, const char *args, tw_buf *out, void *user) {
    tw_buf_printf(out, "[%s:%s]", static_cast<const char *>(user), args);
    return 0;
}
// A non-zero return declines, and the host goes on to the next handler of that name. What was
// written before declining stays in the buffer, which lets a test read off the order of the calls.
int decline_cmd(tw_host *, const char *, tw_buf *out, void *user) {
    tw_buf_printf(out, "[%s declined]", static_cast<const char *>(user));
    return 1;
}
// Nothing is ever sent through this. Registration needs a send function, and its address serves to
// recognise the entry on lookup.
int fake_send(void *, const tw_conv *, tw_reply *, tw_buf *) { return 0; }

// The void functions only have to return. The others answer with their own kind of nothing: -1 for
// a refused registration or call, 0 for a count or a compaction, null for a lookup.
TEST(HostNull, EveryOperationRefusesANullHost) {
    tw::OwnedBuf out;
    tw_tool tool{"t", nullptr, nullptr, 0, ok_tool, nullptr};
    tw_widget widget{"w", nullptr, nullptr, nullptr, 0};
    tw_compactor comp{"c", [](tw_host *, tw_conv *, size_t, uint32_t) { return 1; }};
    tw_conv conv{};
    tw_host_free(nullptr);
    tw_host_turn(nullptr);
    tw_host_set_config(nullptr, nullptr);
    EXPECT_EQ(tw_host_registry(nullptr), nullptr);
    EXPECT_EQ(tw_host_config(nullptr), nullptr);
    EXPECT_EQ(tw_host_widget_count(nullptr), 0u);
    EXPECT_EQ(tw_host_compact(nullptr, &conv, 0), 0);
    EXPECT_EQ(tw_host_add_tool(nullptr, &tool), -1);
    EXPECT_EQ(tw_host_add_widget(nullptr, &widget), -1);
    EXPECT_EQ(tw_host_widget_text(nullptr, "w", "x"), -1);
    EXPECT_EQ(tw_host_note(nullptr, "x"), -1);
    EXPECT_EQ(tw_host_add_compactor(nullptr, &comp), -1);
    EXPECT_EQ(tw_host_add_transport(nullptr, "x", tw_transport{fake_send, nullptr, nullptr}), -1);
    EXPECT_EQ(tw_host_transport(nullptr, "x"), nullptr);
    EXPECT_EQ(tw_host_add_command(nullptr, "x", accept_cmd, nullptr), -1);
    EXPECT_EQ(tw_host_command(nullptr, "x", "", out.get()), -1);
    EXPECT_EQ(tw_host_command_help(nullptr, out.get()), 0u);
    EXPECT_EQ(tw_plugin_load(nullptr, "x", out.get()), -1);
    // One buffer went through the command, help and plugin calls above, so this shows that none of
    // them writes a message without a host. With a host, an unknown command does leave text.
    EXPECT_EQ(out->len, 0u);
    // Without a host the caller's buffer is not touched at all. A host with no widgets behaves
    // differently and writes an empty string; see the end of WidgetTextsAndSnapshots.
    char snap[8] = "keep";
    EXPECT_EQ(tw_host_widget_snapshot(nullptr, snap, sizeof snap), 0u);
    EXPECT_STREQ(snap, "keep");

    // Starting at 7 proves that the zeros are written by the call and were not there before. Each
    // of the three output pointers may also be null.
    uint64_t c = 7, f = 7;
    uint32_t t = 7;
    EXPECT_EQ(tw_host_compaction_stats(nullptr, &c, &f, &t), 0u);
    EXPECT_EQ(c, 0u);
    EXPECT_EQ(f, 0u);
    EXPECT_EQ(t, 0u);
    EXPECT_EQ(tw_host_compaction_stats(nullptr, nullptr, nullptr, nullptr), 0u);
}

TEST_F(HostTest, RecordKeepsWhatItWasGiven) {
    int a = 0, b = 0;
    HostPtr h(tw_host_new(registry.get(), &a, &b));
    ASSERT_TRUE(h);
    EXPECT_EQ(tw_host_abi(), 1u);
    EXPECT_EQ(tw_host_registry(h.get()), registry.get());
    EXPECT_EQ(h->context_a, &a);
    EXPECT_EQ(h->context_b, &b);
    EXPECT_EQ(tw_host_config(h.get()), nullptr);
    // This is not a real configuration, only an address to compare. The host may therefore neither
    // read through the pointer nor release it when it is freed, since it points at a local
    // variable.
    auto *config = reinterpret_cast<tw_config *>(&a);
    tw_host_set_config(h.get(), config);
    EXPECT_EQ(tw_host_config(h.get()), config);

    for (int i = 0; i < 3; ++i) tw_host_turn(h.get());
    uint32_t turns = 0;
    tw_host_compaction_stats(h.get(), nullptr, nullptr, &turns);
    EXPECT_EQ(turns, 3u);
    // The counter is an unsigned 32-bit number and wraps: one turn after UINT32_MAX it stands at 0
    // again.
    h->turns = UINT32_MAX;
    tw_host_turn(h.get());
    EXPECT_EQ(h->turns, 0u);

    // An overlong note is cut, not refused: 3000 characters go in, the call still returns 0, and
    // 2047 are kept. Only a null note is an error.
    std::string long_note(3000, 'n');
    EXPECT_EQ(tw_host_note(h.get(), long_note.c_str()), 0);
    EXPECT_EQ(std::strlen(h->note), 2047u);
    EXPECT_EQ(tw_host_note(h.get(), nullptr), -1);
}

TEST_F(HostTest, ToolsGoIntoTheRegistry) {
    tw_tool tool{"plug_tool", "d", nullptr, 0, ok_tool, nullptr};
    EXPECT_EQ(tw_host_add_tool(host.get(), &tool), 0);
    ASSERT_NE(tw_registry_find(registry.get(), "plug_tool"), nullptr);
    // Each copy lacks exactly one required field, so each refusal has a single possible cause. The
    // count of 1 at the end shows that no refused tool got in.
    tw_tool nameless = tool, no_handler = tool;
    nameless.name = nullptr;
    no_handler.handler = nullptr;
    EXPECT_EQ(tw_host_add_tool(host.get(), &nameless), -1);
    EXPECT_EQ(tw_host_add_tool(host.get(), &no_handler), -1);
    EXPECT_EQ(tw_host_add_tool(host.get(), nullptr), -1);
    EXPECT_EQ(tw_registry_count(registry.get()), 1u);
}

// Each table takes its capacity, then refuses; refusals leave it intact.
TEST_F(HostTest, FullTablesRefuseFurtherEntries) {
    static tw_compactor comp{"c", [](tw_host *, tw_conv *, size_t, uint32_t) { return 0; }};
    // Puts the four tables behind one shape so that the same loop can fill each of them. add gets
    // the entry's index, and count reads the host's own idea of how full the table is.
    struct Table {
        const char *name;
        size_t capacity;
        std::function<int(size_t)> add;
        std::function<size_t()> count;
    };
    // Widgets and transports refuse a name they already hold, so those entries need distinct
    // names. Forty are enough, as the highest index used is 32, the widget that must be refused.
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) names.push_back("n" + std::to_string(i));
    Table tables[] = {
        {"widgets", 32,
         [&](size_t i) {
             tw_widget w{names[i].c_str(), nullptr, nullptr, nullptr, 0};
             return tw_host_add_widget(host.get(), &w);
         },
         [&] { return tw_host_widget_count(host.get()); }},
        {"compactors", 8, [&](size_t) { return tw_host_add_compactor(host.get(), &comp); },
         [&] { return host->compactor_count; }},
        {"transports", 8,
         [&](size_t i) {
             return tw_host_add_transport(host.get(), names[i].c_str(), tw_transport{fake_send, nullptr, nullptr});
         },
         [&] { return host->transport_count; }},
        {"commands", 16, [&](size_t) { return tw_host_add_command(host.get(), "same", accept_cmd, nullptr); },
         [&] { return host->command_count; }},
    };
    for (auto &t : tables) {
        SCOPED_TRACE(t.name);
        for (size_t i = 0; i < t.capacity; ++i) ASSERT_EQ(t.add(i), 0) << i;
        // For commands, indexes 0 to 15 succeed and index 16 gives -1, with the count still at 16.
        // A new limit in the host has to be changed in the table above as well.
        EXPECT_EQ(t.add(t.capacity), -1);
        EXPECT_EQ(t.count(), t.capacity);
    }
}

TEST_F(HostTest, DuplicateAndIncompleteRegistrationsAreRefused) {
    tw_widget w{"clock", nullptr, nullptr, nullptr, 0};
    EXPECT_EQ(tw_host_add_widget(host.get(), &w), 0);
    EXPECT_EQ(tw_host_add_widget(host.get(), &w), -1);
    tw_widget nameless{nullptr, nullptr, nullptr, nullptr, 0};
    EXPECT_EQ(tw_host_add_widget(host.get(), &nameless), -1);
    EXPECT_EQ(tw_host_widget_count(host.get()), 1u);

    tw_transport t{fake_send, nullptr, nullptr};
    EXPECT_EQ(tw_host_add_transport(host.get(), "cli", t), 0);
    EXPECT_EQ(tw_host_add_transport(host.get(), "cli", t), -1);
    // The name is new, so only the missing send function can explain this refusal.
    EXPECT_EQ(tw_host_add_transport(host.get(), "nosend", tw_transport{nullptr, nullptr, nullptr}), -1);

    // One has a name and no function, the other a function and no name, so the two checks are
    // tested apart.
    tw_compactor no_fn{"c", nullptr}, no_name{nullptr, [](tw_host *, tw_conv *, size_t, uint32_t) { return 0; }};
    EXPECT_EQ(tw_host_add_compactor(host.get(), &no_fn), -1);
    EXPECT_EQ(tw_host_add_compactor(host.get(), &no_name), -1);
    EXPECT_EQ(tw_host_add_command(host.get(), nullptr, accept_cmd, nullptr), -1);
    EXPECT_EQ(tw_host_add_command(host.get(), "x", nullptr, nullptr), -1);
}

TEST_F(HostTest, TransportsAreFoundByExactName) {
    int ctx = 0;
    std::string long_name(40, 'x');
    ASSERT_EQ(tw_host_add_transport(host.get(), "cli", tw_transport{fake_send, nullptr, &ctx}), 0);
    ASSERT_EQ(tw_host_add_transport(host.get(), long_name.c_str(), tw_transport{fake_send, nullptr, nullptr}), 0);
    const tw_transport *t = tw_host_transport(host.get(), "cli");
    ASSERT_NE(t, nullptr);
    // The lookup hands out a pointer into the host's own table, not a copy, so it must not be used
    // once the host is freed.
    EXPECT_EQ(t, &host->transports[0].transport);
    EXPECT_EQ(t->send, fake_send);
    EXPECT_EQ(t->ctx, &ctx);
    EXPECT_EQ(tw_host_transport(host.get(), "cl"), nullptr);
    EXPECT_EQ(tw_host_transport(host.get(), nullptr), nullptr);
    // Names are stored cut to 31 characters. The 40-character name was accepted, and its first 31
    // characters find it as the second entry.
    EXPECT_EQ(tw_host_transport(host.get(), long_name.substr(0, 31).c_str()), &host->transports[1].transport);
}

struct CountingWidget {
    // The refresh thread writes this while the test reads it, hence the atomics. text is a plain
    // string and must be set before the widget is added. The object lives in the test body but the
    // host in the fixture, so a test has to free the host before it returns, or the thread could
    // use a dead object.
    std::atomic<int> calls{0};
    // While this is still 0, thread_ended() finds no such task and returns true, so it means
    // something only after a first refresh has been seen.
    std::atomic<pid_t> thread{0}; // the refresh thread's id, once it ran
    std::string text;
    static int refresh(tw_host *host, const char *name, void *user) {
        auto *self = static_cast<CountingWidget *>(user);
        // Stored before the counter goes up, so whoever sees a call counted also sees a valid
        // thread id.
        self->thread = ::gettid();
        int n = ++self->calls;
        std::string text = self->text.empty() ? "call " + std::to_string(n) : self->text;
        return tw_host_widget_text(host, name, text.c_str());
    }
    // Whether the refresh thread has ended (a thread's task goes when it
    // exits, joined or not): from then on no call can come.
    bool thread_ended() const { return !twtest::file_exists("/proc/self/task/" + std::to_string(thread.load())); }
};

TEST_F(HostTest, WidgetWithIntervalZeroRefreshesOnce) {
    CountingWidget once;
    once.text = "done";
    tw_widget w{"once", CountingWidget::refresh, nullptr, &once, 0};
    ASSERT_EQ(tw_host_add_widget(host.get(), &w), 0);
    // Having a refresh function is what makes the host start a thread. A widget without one keeps
    // running at 0.
    EXPECT_EQ(host->widgets[0].running, 1);
    ASSERT_TRUE(twtest::eventually([&] { return snapshot() == "once: done\n"; }));
    // Waits so that a wrong second refresh would have time to show up in the count. The result is
    // not checked; the wait only makes the next line a stronger test.
    twtest::eventually([&] { return once.thread_ended(); });
    EXPECT_EQ(once.calls.load(), 1);
    host.reset(); // joins the thread that already ended
    EXPECT_EQ(once.calls.load(), 1);
}

TEST_F(HostTest, PeriodicWidgetRefreshesUntilTheHostIsFreed) {
    CountingWidget ticker, slow;
    tw_widget fast{"ticker", CountingWidget::refresh, nullptr, &ticker, 1};
    // A long pause must not hold up freeing the host.
    tw_widget patient{"slow", CountingWidget::refresh, nullptr, &slow, 600000};
    ASSERT_EQ(tw_host_add_widget(host.get(), &fast), 0);
    ASSERT_EQ(tw_host_add_widget(host.get(), &patient), 0);
    // Waiting for the slow widget's first call makes sure that its thread has entered the long
    // pause by the time the host is freed, or is about to.
    ASSERT_TRUE(twtest::eventually([&] { return ticker.calls >= 3 && slow.calls == 1; }));
    host.reset();
    // Read after the host is freed, so any later change means that a refresh outlived its host.
    // The wait below gives such a stray call time to happen.
    int after = ticker.calls;
    twtest::eventually([&] { return ticker.thread_ended() && slow.thread_ended(); });
    EXPECT_EQ(ticker.calls.load(), after);
    EXPECT_EQ(slow.calls.load(), 1);
}

TEST_F(HostTest, WidgetTextsAndSnapshots) {
    tw_widget a{"alpha", nullptr, nullptr, nullptr, 0}, b{"beta", nullptr, nullptr, nullptr, 0};
    ASSERT_EQ(tw_host_add_widget(host.get(), &a), 0);
    ASSERT_EQ(tw_host_add_widget(host.get(), &b), 0);
    EXPECT_EQ(host->widgets[0].running, 0);
    // Widgets appear in the order they were added, one line each, with a placeholder until their
    // first text arrives.
    EXPECT_EQ(snapshot(), "alpha: starting...\nbeta: starting...\n");

    EXPECT_EQ(tw_host_widget_text(host.get(), "alpha", "ok"), 0);
    EXPECT_EQ(tw_host_widget_text(host.get(), "gamma", "ok"), -1);
    EXPECT_EQ(tw_host_widget_text(host.get(), "alpha", nullptr), -1);
    EXPECT_EQ(snapshot(), "alpha: ok\nbeta: starting...\n");

    // "alpha: ok\n" is 10 characters; the second line does not fit whole.
    char small[16];
    EXPECT_EQ(tw_host_widget_snapshot(host.get(), small, sizeof small), 10u);
    EXPECT_EQ(std::string(small).substr(0, 10), "alpha: ok\n");
    // A size of 0 leaves no room even for a terminator, so the buffer must stay as it was.
    char tiny[4] = "xyz";
    EXPECT_EQ(tw_host_widget_snapshot(host.get(), tiny, 0), 0u);
    EXPECT_STREQ(tiny, "xyz");

    // Both are cut without an error, the name to 63 characters and the text to 2047. The widget is
    // then addressed by its shortened name.
    std::string long_name(100, 'w'), long_text(3000, 't');
    tw_widget c{long_name.c_str(), nullptr, nullptr, nullptr, 0};
    ASSERT_EQ(tw_host_add_widget(host.get(), &c), 0);
    EXPECT_EQ(std::strlen(host->widgets[2].name), 63u);
    EXPECT_EQ(tw_host_widget_text(host.get(), long_name.substr(0, 63).c_str(), long_text.c_str()), 0);
    EXPECT_EQ(std::strlen(host->widgets[2].text), 2047u);

    // With no widgets the length is 0, yet the buffer is still terminated, so the caller can print
    // it.
    HostPtr empty(tw_host_new(registry.get(), nullptr, nullptr));
    char out[8] = "xyz";
    EXPECT_EQ(tw_host_widget_snapshot(empty.get(), out, sizeof out), 0u);
    EXPECT_STREQ(out, "");
}

struct CompactProbe {
    // A compactor's signature has no user pointer, so what the host passed in can only be recorded
    // in static members. The start value of -1 tells "never ran" from turn 0.
    static int seen_turn;
    static size_t seen_budget;
    static int two(tw_host *, tw_conv *, size_t budget, uint32_t turn) {
        seen_turn = static_cast<int>(turn);
        seen_budget = budget;
        // More than 1 on purpose: the host must count this as one compaction and not add up the
        // returned values.
        return 2;
    }
    static int fail(tw_host *, tw_conv *, size_t, uint32_t) { return -1; }
    static int idle(tw_host *, tw_conv *, size_t, uint32_t) { return 0; }
};
int CompactProbe::seen_turn = -1;
size_t CompactProbe::seen_budget = 0;

TEST_F(HostTest, CompactionRunsEveryCompactorAndCounts) {
    tw_conv conv{};
    EXPECT_EQ(tw_host_compact(host.get(), &conv, 100), 0);
    uint64_t c = 9, f = 9;
    EXPECT_EQ(tw_host_compaction_stats(host.get(), &c, &f, nullptr), 0u);
    EXPECT_EQ(c + f, 0u);

    tw_compactor idle{"idle", CompactProbe::idle}, two{"two", CompactProbe::two}, fail{"fail", CompactProbe::fail};
    ASSERT_EQ(tw_host_add_compactor(host.get(), &idle), 0);
    EXPECT_EQ(tw_host_compact(host.get(), &conv, 100), 0);
    ASSERT_EQ(tw_host_add_compactor(host.get(), &fail), 0);
    ASSERT_EQ(tw_host_add_compactor(host.get(), &two), 0);
    tw_host_turn(host.get());
    tw_host_turn(host.get());
    // The compactors run in the order idle, fail, two and return 0, -1 and 2. The failure does not
    // stop the one after it, so the result is 1 with one compaction and one failure counted. A 0
    // counts as neither.
    EXPECT_EQ(tw_host_compact(host.get(), &conv, 123), 1);
    // A null conversation reaches no compactor: had fail run again, the failure count below would
    // be 2.
    EXPECT_EQ(tw_host_compact(host.get(), nullptr, 123), 0);
    EXPECT_EQ(CompactProbe::seen_turn, 2);
    EXPECT_EQ(CompactProbe::seen_budget, 123u);
    EXPECT_EQ(tw_host_compaction_stats(host.get(), &c, &f, nullptr), 1u);
    EXPECT_EQ(c, 1u);
    EXPECT_EQ(f, 1u);
}

TEST_F(HostTest, CommandsGoToTheFirstHandlerThatAccepts) {
    // Writable arrays because the user pointer is a plain void *, to which a string literal does
    // not convert.
    static char first[] = "first", second[] = "second";
    // a is registered before b under the same name. When both decline, the host adds its "unknown
    // command" text after what they wrote and returns -1. Null arguments reach the handler as an
    // empty string.
    struct Case {
        const char *name;
        tw_command_fn a, b;
        const char *args;
        int result;
        const char *out;
    } cases[] = {
        {"second accepts", decline_cmd, accept_cmd, "x y", 0, "[first declined][second:x y]"},
        {"first accepts", accept_cmd, decline_cmd, "z", 0, "[first:z]"},
        {"null args", accept_cmd, accept_cmd, nullptr, 0, "[first:]"},
        {"both decline", decline_cmd, decline_cmd, "", -1,
         "[first declined][second declined]unknown command: /go"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostPtr h(tw_host_new(registry.get(), nullptr, nullptr));
        // A handler under another name. Its "[first declined]" would appear once more in the
        // output if the host did not compare names.
        ASSERT_EQ(tw_host_add_command(h.get(), "other", decline_cmd, first), 0);
        ASSERT_EQ(tw_host_add_command(h.get(), "go", c.a, first), 0);
        ASSERT_EQ(tw_host_add_command(h.get(), "go", c.b, second), 0);
        tw::OwnedBuf out;
        EXPECT_EQ(tw_host_command(h.get(), "go", c.args, out.get()), c.result);
        EXPECT_EQ(std::string(out.view()), c.out);
    }
    tw::OwnedBuf out;
    EXPECT_EQ(tw_host_command(host.get(), "nothing", "", out.get()), -1);
    EXPECT_EQ(std::string(out.view()), "unknown command: /nothing");
    EXPECT_EQ(tw_host_command(host.get(), nullptr, "", out.get()), -1);

    tw::OwnedBuf help;
    EXPECT_EQ(tw_host_command_help(host.get(), help.get()), 0u);
    EXPECT_EQ(std::string(help.view()), "");
    std::string long_name(40, 'c');
    ASSERT_EQ(tw_host_add_command(host.get(), "status", accept_cmd, first), 0);
    ASSERT_EQ(tw_host_add_command(host.get(), long_name.c_str(), accept_cmd, first), 0);
    // The return value is the number of commands listed. Each is written as a slash, the name and
    // a space, with the 40-character name cut to 31.
    EXPECT_EQ(tw_host_command_help(host.get(), help.get()), 2u);
    EXPECT_EQ(std::string(help.view()), "/status /" + long_name.substr(0, 31) + " ");
}

TEST_F(HostTest, ExamplePluginRegistersOneOfEverything) {
    tw::OwnedBuf err;
    ASSERT_EQ(tw_plugin_load(host.get(), example_plugin().c_str(), err.get()), 0) << std::string(err.view());
    EXPECT_EQ(std::string(err.view()), "");

    const tw_tool *tool = tw_registry_find(registry.get(), "example_upper");
    ASSERT_NE(tool, nullptr);
    tw::OwnedBuf out;
    EXPECT_EQ(tool->handler("{\"a\":1}", out.get(), tool->user_data), 0);
    EXPECT_EQ(std::string(out.view()), "{\"A\":1}");

    ASSERT_EQ(tw_host_widget_count(host.get()), 1u);
    // The widget's thread sets this text, so it has to be waited for. The turn is taken only after
    // "0 turns" was seen; otherwise that state could be missed.
    ASSERT_TRUE(twtest::eventually([&] { return snapshot() == "example: 0 turns\n"; })) << snapshot();
    tw_host_turn(host.get());
    ASSERT_TRUE(twtest::eventually([&] { return snapshot() == "example: 1 turns\n"; })) << snapshot();

    tw::OwnedBuf reply;
    EXPECT_EQ(tw_host_command(host.get(), "example", "hello", reply.get()), 0);
    EXPECT_EQ(std::string(reply.view()), "example plugin: hello");

    // The compactor keeps the system message and the newest messages once
    // the conversation is over budget.
    tw_conv conv{};
    tw_conv_push(&conv, "system", nullptr, "be brief");
    for (int i = 0; i < 8; ++i) tw_conv_push(&conv, i % 2 ? "assistant" : "user", nullptr, std::to_string(i).c_str());
    // For this compactor a budget of 0 means no limit, and a conversation of exactly the budget's
    // size is not over it. Only the third call, with 50, cuts: nine messages become the system
    // message and "4" to "7".
    EXPECT_EQ(tw_host_compact(host.get(), &conv, 0), 0);
    EXPECT_EQ(tw_host_compact(host.get(), &conv, tw_conv_bytes(&conv)), 0);
    EXPECT_EQ(tw_host_compact(host.get(), &conv, 50), 1);
    ASSERT_EQ(conv.count, 5u);
    EXPECT_STREQ(conv.messages[0].role, "system");
    EXPECT_STREQ(conv.messages[0].content, "be brief");
    EXPECT_STREQ(conv.messages[1].content, "4");
    EXPECT_STREQ(conv.messages[4].content, "7");
    EXPECT_EQ(tw_host_compaction_stats(host.get(), nullptr, nullptr, nullptr), 1u);
    tw_conv_free(&conv);
}

TEST_F(HostTest, PluginLoadFailuresAreReported) {
    twtest::TempDir dir;
    std::string not_elf = dir.file("notelf.so");
    twtest::write_file(not_elf, "this is not a shared object\n");
    std::string missing = dir.file("missing.so");
    struct Case {
        std::string path;
        // For a file that cannot be opened, the rest of the message is the dynamic loader's own
        // wording and differs between systems, so only the beginning is compared.
        std::string message; // the whole message, or its beginning when prefix is set
        bool prefix;
    } cases[] = {
        {missing, "plugin " + missing + ": " + missing + ": cannot open shared object file", true},
        {not_elf, "plugin " + not_elf + ": ", true},
        {fault_plugin("no_describe"), "plugin " + fault_plugin("no_describe") + ": no tw_plugin_describe()", false},
        {fault_plugin("null"), "plugin " + fault_plugin("null") + ": describe() returned NULL", false},
        {fault_plugin("abi"), "plugin " + fault_plugin("abi") + ": abi 2, host speaks 1", false},
        {fault_plugin("init"), "plugin " + fault_plugin("init") + ": init failed", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        tw::OwnedBuf err;
        // Text already in the buffer must survive: the loader appends its message. The five
        // characters are checked and taken off before the comparison.
        tw_buf_puts(err.get(), "kept|");
        EXPECT_EQ(tw_plugin_load(host.get(), c.path.c_str(), err.get()), -1);
        std::string msg = std::string(err.view());
        ASSERT_EQ(msg.rfind("kept|", 0), 0u);
        msg.erase(0, 5);
        if (c.prefix)
            EXPECT_EQ(msg.rfind(c.message, 0), 0u) << msg;
        else
            EXPECT_EQ(msg, c.message);
        EXPECT_EQ(msg.find('\n'), std::string::npos);
    }
    // What the failing init registered stays, and the host stays usable.
    tw::OwnedBuf out;
    // The handler's code lies in the library whose init failed, so that library has to stay loaded
    // for this call to work.
    EXPECT_EQ(tw_host_command(host.get(), "half", "", out.get()), 0);
    EXPECT_EQ(std::string(out.view()), "registered before init failed");
    tw::OwnedBuf err;
    EXPECT_EQ(tw_plugin_load(host.get(), example_plugin().c_str(), err.get()), 0) << std::string(err.view());
}

// build/tarnwick, started in one folder, loads the plugins its
// configuration file names relative to that file's own folder.
TEST(PluginPaths, ConfigurationPluginsAreFoundBesideTheirFile) {
    const struct {
        const char *name;
        const char *config;      // as passed to --config, from the working directory
        const char *plugin_line; // as written in it
        const char *plugin_file; // where the plugin is, from the working directory
    } cases[] = {
        {"configuration in another folder", "conf/tw.conf", "plugins/example.so", "conf/plugins/example.so"},
        // A bare name must not send dlopen through the library path.
        {"configuration in the working directory", "tw.conf", "example.so", "example.so"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        twtest::TempDir dir;
        ASSERT_EQ(mkdir(dir.file("conf").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir.file("conf/plugins").c_str(), 0755), 0);
        // A relative link target would be looked up from the link's own folder, so
        // example_plugin() has to give an absolute path here.
        ASSERT_EQ(symlink(example_plugin().c_str(), dir.file(c.plugin_file).c_str()), 0);
        twtest::write_file(dir.file(c.config), std::string("plugin = ") + c.plugin_line + "\n");
        twtest::HttpServer model;
        fronttest::relay_tool(model, "example_upper", "shout");
        fronttest::Ran run = fronttest::run_tarnwick(
            dir, {"--config", c.config, "--endpoint", model.url("/v1/chat/completions"), "--model", "m", "-p", "go"});
        EXPECT_EQ(run.code, 0) << run.err;
        // The upper-case word can only come from the plugin's tool, so this line shows that the
        // plugin was found, loaded and called.
        EXPECT_EQ(run.out, "relayed: SHOUT\n") << run.err;
    }
}

// The compactor plugin of the executable, in a host of its own per case,
// asking a scripted summariser through the transport named "current".
struct CompactCase {
    const char *name;
    int summary_status; // 0: no summary is scripted
    bool forced;        // through the plugin's command, with no budget
    size_t budget;
    // What the plugin itself returns: 1 when it compacted, 0 when it had nothing to do, -1 when it
    // failed. tw_host_compact() turns the last two into 0, so a failure shows only in the host's
    // statistics.
    int result;
    std::vector<std::string> want; // roles of the conversation after, "S" for the summary
};

// Each message as its role, or "S" for the summary the plugin put in.
std::vector<std::string> roles_of(const tw_conv &conv) {
    std::vector<std::string> roles;
    for (size_t i = 0; i < conv.count; ++i) {
        std::string content = conv.messages[i].content;
        // Recognises the summary by the words the plugin begins it with. If that wording changes
        // there, it has to change here.
        roles.push_back(content.rfind("Summary of the earlier conversation", 0) == 0 ? "S" : conv.messages[i].role);
    }
    return roles;
}

void add_message(tw_conv &conv, const char *role, const std::string &content, const char *tool_calls = nullptr) {
    // The casts only suit the struct's non-const fields. content is often a temporary that is gone
    // after the call, so the conversation must not keep pointing at it.
    tw_msg m{};
    m.role = const_cast<char *>(role);
    m.content = const_cast<char *>(content.c_str());
    m.tool_calls = const_cast<char *>(tool_calls);
    if (std::strcmp(role, "tool") == 0) {
        m.name = const_cast<char *>("echo");
        // The same id as in the calls text of the test below, which ties each result to its call.
        m.tool_call_id = const_cast<char *>("c");
    }
    ASSERT_EQ(tw_conv_add(&conv, &m), 0);
}

TEST(CompactPlugin, SummarisesOlderTurnsAndNeverPartsACallFromItsResults) {
    const std::string plugin = fronttest::build_dir() + "/plugins/compact/compact.so";
    const char *calls = "[{\"id\":\"c\",\"type\":\"function\",\"function\":{\"name\":\"echo\",\"arguments\":\"{}\"}}]";
    const CompactCase cases[] = {
        // An old, long exchange goes; the last one stays whole, its calls too.
        {"older_exchange", 200, false, 1000, 1, {"system", "S", "user", "assistant", "tool", "tool"}},
        {"forced_without_budget", 200, true, 0, 1, {"system", "S", "user", "assistant", "tool", "tool"}},
        {"summariser_fails", 500, false, 1000, -1, {"system", "user", "assistant", "user", "assistant", "tool", "tool"}},
        {"under_the_share", 0, false, 100000, 0, {"system", "user", "assistant", "user", "assistant", "tool", "tool"}},
        {"no_budget", 0, false, 0, 0, {"system", "user", "assistant", "user", "assistant", "tool", "tool"}},
        // One turn too long to keep: cut before a call, never between it and its results.
        {"inside_one_turn", 200, false, 1000, 1, {"system", "S", "assistant", "tool"}},
    };
    for (const CompactCase &c : cases) {
        SCOPED_TRACE(c.name);
        tw_registry registry{};
        HostPtr host(tw_host_new(&registry, nullptr, nullptr));
        tw::OwnedBuf err;
        ASSERT_EQ(tw_plugin_load(host.get(), plugin.c_str(), err.get()), 0) << err.view();
        tw_mock mock;
        tw_mock_init(&mock);
        // With status 0 nothing is queued, and the check on mock.sends then proves that the plugin
        // did not ask at all.
        if (c.summary_status) tw_mock_push(&mock, c.summary_status, "answer kept: a.txt, ran make (ok)");
        tw_transport transport;
        ASSERT_EQ(tw_host_add_transport(host.get(), "current", *tw_mock_transport(&transport, &mock)), 0);
        tw::Owner<tw_conv, tw_conv_free> owned;
        tw_conv &conv = *owned.get();
        add_message(conv, "system", "be brief");
        // The conversation is chosen by the row's name, so renaming that row would silently give
        // it the other messages.
        if (std::string(c.name) == "inside_one_turn") {
            add_message(conv, "user", "go");
            add_message(conv, "assistant", "", calls);
            add_message(conv, "tool", std::string(1000, 'x'));
            add_message(conv, "assistant", "", calls);
            add_message(conv, "tool", "r");
        } else {
            add_message(conv, "user", std::string(2000, 'x'));
            add_message(conv, "assistant", "a1");
            add_message(conv, "user", "q2");
            add_message(conv, "assistant", "", calls);
            add_message(conv, "tool", "r1");
            add_message(conv, "tool", "r2");
        }
        // The command only asks for a compaction; the next tw_host_compact() carries it out. That
        // is why budget 0 compacts here but does nothing in the "no_budget" row.
        if (c.forced) {
            tw::OwnedBuf out;
            ASSERT_EQ(tw_host_command(host.get(), "compact", "", out.get()), 0);
        }
        // Must be taken before compacting, since the plugin's statistics are compared with the
        // size before and after.
        const size_t before = tw_conv_bytes(&conv);
        EXPECT_EQ(tw_host_compact(host.get(), &conv, c.budget), c.result > 0 ? 1 : 0);
        uint64_t compactions = 0, failures = 0;
        tw_host_compaction_stats(host.get(), &compactions, &failures, nullptr);
        EXPECT_EQ(compactions, c.result > 0 ? 1u : 0u);
        EXPECT_EQ(failures, c.result < 0 ? 1u : 0u);
        EXPECT_EQ(roles_of(conv), c.want);
        EXPECT_STREQ(conv.messages[0].content, "be brief");
        // The failing summariser is also asked just once: there is no second try, and the
        // conversation stays as it was.
        EXPECT_EQ(mock.sends, c.summary_status ? 1u : 0u);
        if (c.result > 0) {
            EXPECT_NE(std::string(conv.messages[1].content).find("kept: a.txt, ran make (ok)"), std::string::npos);
            tw::OwnedBuf stats;
            ASSERT_EQ(tw_host_command(host.get(), "compact", "stats", stats.get()), 0);
            // Three numbers: how many compactions, then the bytes before and after the
            // conversation was shortened.
            EXPECT_EQ(std::string(stats.view()), "1 " + std::to_string(before) + " " + std::to_string(tw_conv_bytes(&conv)));
        }
        tw_mock_free(&mock);
    }
}

} // namespace
