// Delegation: the choice of a delegate, the delegate and delegate_parallel
// tools over real child processes (a small script standing in for the own
// executable, with short limits), and the whole road through build/tarnwick.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "delegate/delegate.hpp"
#include "fixtures/testenv.hpp"
#include "frontend_support.hpp"
#include "platform/field.hpp"
#include "platform/file.hpp"
#include "platform/owned_buf.hpp"
#include "platform/owner.hpp"

using namespace tw::delegation;

namespace {

// Tests delegation from the inside out: scoring the configured delegates against a task, counting
// their busy slots, running real children, and finally whole parent and child runs. A DelegateSpec
// is a short form of a configured delegate, and config_of turns a list of them into the tw_config
// that the calls read. The middle tests give delegate_one and delegate_many a Context whose self
// path names a shell script, so its output, exit status and dump files show what a child received.
// Later tests run build/tarnwick against local HTTP servers that play the models. Slots are
// counted per process, not per Context, so a test that claims one has to release it.
struct DelegateSpec {
    const char *id;
    const char *tags = "";
    int prio = 0;
    const char *description = "";
    const char *kind = "";
    int max_parallel = 1;
    const char *key = "";
    const char *key_env = "";
    const char *cmd = "";
};

void add(tw_config &cfg, const DelegateSpec &s) {
    tw_delegate &d = cfg.delegates[cfg.n_delegates++];
    tw::copy_field(d.id, s.id);
    tw::copy_field(d.tags, s.tags);
    d.prio = s.prio;
    tw::copy_field(d.description, s.description);
    tw::copy_field(d.kind, s.kind);
    d.max_parallel = s.max_parallel;
    tw::copy_field(d.key, s.key);
    tw::copy_field(d.key_env, s.key_env);
    tw::copy_field(d.cmd, s.cmd);
    tw::copy_field(d.endpoint, "http://127.0.0.1:9/v1/chat/completions");
    tw::copy_field(d.model, std::string("model-") + s.id);
}

tw_config config_of(std::initializer_list<DelegateSpec> specs) {
    tw_config cfg;
    tw_config_init(&cfg);
    for (const auto &s : specs) add(cfg, s);
    return cfg;
}

// ---------------------------------------------------------------- scoring

struct ChooseCase {
    const char *name;
    std::vector<DelegateSpec> delegates;
    const char *task;
    const char *tags;
    // 0 when a delegate was chosen and -1 when none scored, with id and reason then empty and
    // score 0.
    int rc;
    const char *id;
    int score;
    const char *reason;
};

// Rows print as their name, not as the bytes of the record.
void PrintTo(const ChooseCase &c, std::ostream *os) { *os << c.name; }

class DelegateChoose : public ::testing::TestWithParam<ChooseCase> {};

TEST_P(DelegateChoose, PicksByScoreThenPrio) {
    const auto &c = GetParam();
    tw_config cfg;
    tw_config_init(&cfg);
    for (const auto &d : c.delegates) add(cfg, d);
    // The outputs start with junk and -7, so the rows that expect -1 also prove that a failed
    // choice resets all three.
    char id[32] = "junk", reason[192] = "junk";
    int score = -7;
    EXPECT_EQ(tw_delegate_choose(&cfg, c.task, c.tags, id, sizeof id, reason, sizeof reason, &score), c.rc);
    EXPECT_STREQ(id, c.id);
    EXPECT_EQ(score, c.score);
    EXPECT_STREQ(reason, c.reason);
}

// A requested tag gives 5 points, a tag found in the task 3 and a matching description word 1, and
// points add up. Tags are compared as substrings, so "go" matches "good". A blank after a comma is
// dropped but one before it stays: "code " is not found in "codex", yet it is in "code review". On
// equal scores the higher prio wins, then the earlier entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, DelegateChoose,
    ::testing::Values(
        ChooseCase{"higher_prio_wins_tie", {{"a", "code", 0}, {"b", "code", 5}}, "fix the code", nullptr, 0,
                   "b", 3, "task mentions 'code'"},
        ChooseCase{"equal_prio_keeps_first", {{"a", "code", 0}, {"b", "code", 0}}, "fix the code", "", 0, "a",
                   3, "task mentions 'code'"},
        ChooseCase{"requested_tag_and_description_words",
                   {{"a", "code", 0, "writes and reviews code"}}, "Writes and REVIEWS code", "code", 0, "a",
                   5 + 3, "requested tag 'code'"},
        ChooseCase{"description_only", {{"a", "chat", 0, "Careful reviewer; finds bugs."}},
                   "please find bugs here", nullptr, 0, "a", 1, "description matches 'bugs'"},
        ChooseCase{"nothing_matches", {{"a", "code", 0, "writes code"}}, "bake a cake", "", -1, "", 0, ""},
        ChooseCase{"no_delegates", {}, "fix the code", "code", -1, "", 0, ""},
        ChooseCase{"blank_after_comma_is_dropped", {{"a", "code, chat"}}, "let us chat", nullptr, 0, "a", 3,
                   "task mentions 'chat'"},
        ChooseCase{"trailing_blank_stays_in_tag", {{"a", "code ,x1"}}, "codex", nullptr, -1, "", 0, ""},
        ChooseCase{"trailing_blank_matches_with_blank", {{"a", "code ,x1"}}, "code review", nullptr, 0, "a",
                   3, "task mentions 'code '"},
        ChooseCase{"substring_match", {{"a", "go"}}, "a good idea", nullptr, 0, "a", 3,
                   "task mentions 'go'"},
        ChooseCase{"requested_tags_by_substring", {{"a", "code"}, {"b", "chat"}}, "", "code,chat", 0, "a", 5,
                   "requested tag 'code'"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DelegateChooseOutputs, CutsOutputsAndLooksUpPrio) {
    tw_config cfg = config_of({{"longname", "code", 4}});
    // Each size includes the terminator, so four characters of the id and seven of the reason
    // remain. Cutting is not an error, and the call still returns 0.
    char id[5], reason[8];
    int score = 0;
    ASSERT_EQ(tw_delegate_choose(&cfg, "code", nullptr, id, sizeof id, reason, sizeof reason, &score), 0);
    EXPECT_STREQ(id, "long");
    EXPECT_STREQ(reason, "task me");
    // The choice can be made without taking any of the results.
    EXPECT_EQ(tw_delegate_choose(&cfg, "code", nullptr, nullptr, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(tw_delegate_prio(&cfg, "longname"), 4);
    // An unknown id, a null configuration and a null id give 0, which cannot be told from a
    // configured prio of 0.
    EXPECT_EQ(tw_delegate_prio(&cfg, "other"), 0);
    EXPECT_EQ(tw_delegate_prio(nullptr, "longname"), 0);
    EXPECT_EQ(tw_delegate_prio(&cfg, nullptr), 0);
}

TEST(DelegateRegister, AddsBothToolsAsDestructive) {
    tw_config cfg = config_of({});
    tw_registry reg{};
    ASSERT_EQ(tw_delegate_register(&reg, &cfg), 0);
    ASSERT_EQ(tw_registry_count(&reg), 2u);
    EXPECT_STREQ(reg.tools[0].name, "delegate");
    EXPECT_STREQ(reg.tools[1].name, "delegate_parallel");
    EXPECT_EQ(reg.tools[0].flags, TW_TOOL_DESTRUCTIVE);
    EXPECT_EQ(reg.tools[1].flags, TW_TOOL_DESTRUCTIVE);
    tw::OwnedBuf out;
    // With no delegates configured the handler still returns 0 and puts the error in its output,
    // so a caller has to read the text to notice it.
    EXPECT_EQ(reg.tools[0].handler("fix it", out.get(), reg.tools[0].user_data), 0);
    EXPECT_EQ(std::string(out.view()), "error: no delegate configured (add a 'delegate = ...' line to the config)");
    tw_registry_free(&reg);
}

TEST(DelegateBusy, ClaimsAreAtomic) {
    // Sixteen threads compete for two places on slot 3, so a check and an increment done as
    // separate steps could let a third one in. The counter of winners is atomic for the same
    // reason.
    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] { won += claim_slot(3, 2) ? 1 : 0; });
    for (auto &t : threads) t.join();
    EXPECT_EQ(won.load(), 2);
    EXPECT_EQ(slots_in_use(3), 2);
    release_slot(3);
    release_slot(3);
    release_slot(3); // never below zero
    EXPECT_EQ(slots_in_use(3), 0);
}

// ------------------------------------------- children of a stand-in program

// Stands in for the own executable: $3 is the task. It records its argument
// vector and environment when DUMP is set, then behaves as the task says.
constexpr const char *kStandIn = R"SH(#!/bin/sh
if [ -n "$DUMP" ]; then printf '%s\n' "$@" > "$DUMP.args"; env > "$DUMP.env"; fi
case "$3" in
  *seventy*) head -c 70000 /dev/zero | tr '\0' x ;;
  *three*) echo partial; exit 3 ;;
  *two*) echo "answer two"; exit 2 ;;
  *forever*) exec sleep 30 ;;
  *status*) echo "tarnwick: 1 request(s)"; echo "the answer"; printf 'tarnwick: last' ;;
  *slow*) sleep 0.3; echo "slow answer" ;;
  *) echo "answer: $3" ;;
esac
)SH";

// Runs the delegation functions in this process while their children execute the script. The
// default configuration has the single delegate "coder" with tag "code" and prio 2, which sits at
// index 0; that index is also its slot number.
class DelegateChildren : public ::testing::Test {
  protected:
    void SetUp() override {
        twtest::write_file(dir.file("tarnwick"), kStandIn, 0755);
        // The context holds a pointer, so a test that assigns a new configuration to cfg changes
        // what the next call sees.
        ctx.cfg = &cfg;
        // Children run this path. It lies in the temporary directory, where the plugin path of a
        // cli delegate is expected as well.
        tw::copy_field(ctx.self, dir.file("tarnwick"));
    }
    // The first limit is the time a child may stay silent, the second the number of output bytes
    // kept. The result is 0 even when the delegation fails, so the tests compare the text.
    std::string one(const char *arguments, int silence_ms = 5000) {
        tw::OwnedBuf out;
        EXPECT_EQ(delegate_one(ctx, arguments, out.get(), SingleLimits{silence_ms, 65536}), 0);
        return std::string(out.view());
    }
    // Here the first limit is for the whole batch, not for one child; what still runs when it ends
    // is killed.
    std::string many(const char *arguments, std::int64_t wall_ms = 10000) {
        tw::OwnedBuf out;
        EXPECT_EQ(delegate_many(ctx, arguments, out.get(), ParallelLimits{wall_ms, 100, 65536}), 0);
        return std::string(out.view());
    }
    twtest::TempDir dir;
    tw_config cfg = config_of({{"coder", "code", 2}});
    Context ctx;
};

struct SingleCase {
    const char *name;
    const char *arguments;
    std::string expected;
};

TEST_F(DelegateChildren, SingleDelegationOutcomes) {
    // Written once a delegate has been chosen, so a failing child has it before its error, while a
    // missing task or an unmatched one gives the bare error.
    const std::string header = "[delegate coder, score 3, prio 2: task mentions 'code']\n";
    // Text that does not look like JSON is itself the task, but text that starts as JSON and does
    // not parse is refused. A child that exits with 3 loses the "partial" it printed. Of the 70000
    // bytes from "seventy" the first 65536 are kept, and the marker follows on a line of its own.
    const SingleCase cases[] = {
        {"plain_text_is_the_task", "fix the code", header + "answer: fix the code\n"},
        {"json_task", R"({"task":"code it","tags":"x"})", header + "answer: code it\n"},
        {"empty_object", "{}", "error: 'task' is required"},
        {"bad_json", "{\"task\":", "error: 'task' is required"},
        {"empty", "", "error: 'task' is required"},
        {"no_match", "bake a cake", "error: no delegate matches this task"},
        {"nonzero_exit_hides_output", "code three", header + "error: delegate: 'coder' exited 3\n"},
        {"cap_and_marker", "code seventy",
         header + std::string(65536, 'x') + "\n[delegate output truncated]\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(one(c.arguments), c.expected) << c.name;
    // After the successes, the failures and the refusals above, no slot may remain claimed; with
    // max_parallel 1 a single leftover would make the delegate busy for good.
    EXPECT_EQ(slots_in_use(0), 0);
}

TEST_F(DelegateChildren, SilentChildIsKilled) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(one("code forever", 200),
              "[delegate coder, score 3, prio 2: task mentions 'code']\n"
              "error: delegate: 'coder' timed out\n");
    // The child would sleep for 30 seconds, so returning within 10 shows that it was killed at the
    // silence limit of 200 ms and not waited for. The bound is wide to tolerate a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(slots_in_use(0), 0);
}

TEST_F(DelegateChildren, BusyDelegateStartsNothing) {
    twtest::EnvGuard dump("DUMP", dir.file("busy"));
    // Takes the delegate's one place beforehand, as a delegation still under way would.
    ASSERT_TRUE(claim_slot(0, 1));
    EXPECT_EQ(one("fix the code"), "[delegate coder, score 3, prio 2: task mentions 'code']\n"
                                   "error: delegate 'coder' is busy (max_parallel 1)\n");
    // Without this the slot would stay taken for the later tests in this process.
    release_slot(0);
    // The script writes this file as its first act when DUMP is set, so its absence shows that no
    // child was started.
    EXPECT_FALSE(twtest::file_exists(dir.file("busy.args")));
}

TEST_F(DelegateChildren, MissingExecutableExits127) {
    // The failure appears as exit status 127, the usual one for a command that was not found, and
    // is reported like any other nonzero exit.
    tw::copy_field(ctx.self, dir.file("no-such-program"));
    EXPECT_EQ(one("fix the code"), "[delegate coder, score 3, prio 2: task mentions 'code']\n"
                                   "error: delegate: 'coder' exited 127\n");
}

// Splits at line feeds. A final line without one is still returned, and a trailing one adds no
// empty entry: "a\nb\n" gives two lines, "a\n\n" gives "a" and "".
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t lf = text.find('\n', at);
        if (lf == std::string::npos) lf = text.size();
        lines.push_back(text.substr(at, lf - at));
        at = lf + 1;
    }
    return lines;
}

// One delegate and what its child should receive. The arguments before the task are the same for
// all rows, so tail holds just those after it.
struct ArgvCase {
    const char *name;
    DelegateSpec delegate;
    bool parallel;
    std::vector<std::string> tail; // after the task
    std::vector<std::string> env;  // expected entries (a {KEY} is the key variable)
    int parent_autonomy = 1;       // cfg.autonomous of the process that delegates
};

TEST_F(DelegateChildren, ArgumentVectorAndEnvironment) {
    // The variable that carries a configured key has the process id of the delegating process in
    // its name, which is this test process.
    const std::string keyvar = "TARNWICK_DELEGATE_KEY_" + std::to_string(static_cast<long>(getpid()));
    const std::string plugin = dir.path() + "/plugins/cli/cli.so";
    const std::string endpoint = "http://127.0.0.1:9/v1/chat/completions";
    // The arguments come in a fixed order: how to reach the model, the output cap, the autonomy
    // flag, then the name of the key variable. With key_env that name is passed on as it is. A
    // literal key is put in the child's environment under keyvar, and the command line shows the
    // name but not the value. A cli delegate also gets its command and token through the
    // environment, and when started in parallel no --api-key-env.
    const ArgvCase cases[] = {
        {"endpoint_with_key_env", {"e1", "code", 0, "", "openai", 1, "", "MY_KEY"}, false,
         {"--endpoint", endpoint, "--model", "model-e1", "--max-bytes", "65536", "--autonomous", "--api-key-env",
          "MY_KEY"},
         {}},
        {"endpoint_with_key", {"e2", "code", 0, "", "", 1, "sekrit-1"}, false,
         {"--endpoint", endpoint, "--model", "model-e2", "--max-bytes", "65536", "--autonomous", "--api-key-env",
          keyvar},
         {keyvar + "=sekrit-1"}},
        {"plain_endpoint", {"e3", "code"}, true,
         {"--endpoint", endpoint, "--model", "model-e3", "--max-bytes", "65536", "--autonomous"},
         {}},
        {"parallel_endpoint_with_key", {"e4", "code", 0, "", "openai", 1, "sekrit-4"}, true,
         {"--endpoint", endpoint, "--model", "model-e4", "--max-bytes", "65536", "--autonomous", "--api-key-env",
          keyvar},
         {keyvar + "=sekrit-4"}},
        {"cli_single", {"c1", "code", 0, "", "cli", 1, "tok-1", "", "claude -p"}, false,
         {"--transport", "cli", "--plugin", plugin, "--max-bytes", "65536", "--autonomous", "--api-key-env",
          keyvar},
         {"TARNWICK_CLI_CMD=claude -p", "CLAUDE_CODE_OAUTH_TOKEN=tok-1", keyvar + "=tok-1"}},
        {"cli_parallel", {"c2", "code", 0, "", "cli", 1, "tok-2", "", "claude -p"}, true,
         {"--transport", "cli", "--plugin", plugin, "--max-bytes", "65536", "--autonomous"},
         {"TARNWICK_CLI_CMD=claude -p", "CLAUDE_CODE_OAUTH_TOKEN=tok-2"}},
        // A parent that asks before changes, or was never told, gives its
        // delegates no rights.
        {"asking_parent", {"e5", "code", 0, "", "openai", 1, "", "MY_KEY"}, false,
         {"--endpoint", endpoint, "--model", "model-e5", "--max-bytes", "65536", "--as-delegate", "--api-key-env",
          "MY_KEY"},
         {}, 0},
        {"unset_autonomy_parallel_cli", {"c3", "code", 0, "", "cli", 1, "tok-3", "", "claude -p"}, true,
         {"--transport", "cli", "--plugin", plugin, "--max-bytes", "65536", "--as-delegate"},
         {"TARNWICK_CLI_CMD=claude -p", "CLAUDE_CODE_OAUTH_TOKEN=tok-3"}, -1},
    };
    // Removed from this process so that a token seen in the child comes from the configuration,
    // and so that the check on the parent below means something.
    twtest::EnvGuard no_token("CLAUDE_CODE_OAUTH_TOKEN", std::nullopt);
    for (const auto &c : cases) {
        cfg = config_of({c.delegate});
        cfg.autonomous = c.parent_autonomy;
        std::string dump = dir.file(c.name);
        twtest::EnvGuard guard("DUMP", dump);
        // Both tools are given the same task, so the first three arguments can be compared alike.
        std::string output = c.parallel ? many(R"({"tasks":[{"task":"the code"}]})") : one("the code");
        EXPECT_NE(output.find("answer: the code"), std::string::npos) << c.name;
        std::vector<std::string> expected = {"--no-config", "-p", "the code"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(lines_of(twtest::read_file(dump + ".args")), expected) << c.name;
        // The line feed in front lets the first variable be matched as a whole line like the
        // others, so that a longer name or value cannot pass for the expected one.
        std::string env = "\n" + twtest::read_file(dump + ".env");
        for (const auto &e : c.env) EXPECT_NE(env.find("\n" + e + "\n"), std::string::npos) << c.name << " " << e;
        // Rows without expected variables have no literal key, so no key variable may turn up in
        // the child at all.
        if (c.env.empty()) {
            EXPECT_EQ(env.find("TARNWICK_DELEGATE_KEY_"), std::string::npos) << c.name;
        }
        // Credentials are set in the child only.
        EXPECT_EQ(getenv("CLAUDE_CODE_OAUTH_TOKEN"), nullptr) << c.name;
        EXPECT_EQ(getenv(keyvar.c_str()), nullptr) << c.name;
    }
}

// ------------------------------------------------ the rights of a delegate

constexpr const char *kRefusal =
    "error: refused: delegates may not change files or run commands unless tarnwick runs with --autonomous";

// build/tarnwick as the delegate, its model asking to write a file: only
// the delegate of a parent that runs without asking may.
TEST(DelegateRights, DelegatesHaveTheAutonomyOfTheirParent) {
    // An autonomy of -1, never told, has to act like 0: rights are passed on when the parent has
    // them for certain, not by default.
    const struct {
        const char *name;
        int parent_autonomy;
        std::string observed;
    } cases[] = {
        {"autonomous parent", 1, "wrote 3 bytes to "},
        {"parent that asks", 0, kRefusal},
        {"parent never told", -1, kRefusal},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        twtest::TempDir dir;
        // The child is the real program, so its home is moved to the temporary directory, away
        // from the user's own files.
        twtest::EnvGuard home("HOME", dir.path());
        twtest::HttpServer model;
        const std::string target = dir.file("out.txt");
        // The server first asks for the write tool and then answers with what the tool returned.
        // The text after "relayed: " is therefore the child's own result of the write, success or
        // refusal.
        fronttest::relay_tool(model, "write", R"({"path":")" + target + R"(","content":"hi\n"})");
        tw_config cfg = config_of({{"coder", "code"}});
        // Replaces the placeholder endpoint that add() set, as this child does connect.
        tw::copy_field(cfg.delegates[0].endpoint, model.url("/v1/chat/completions"));
        cfg.autonomous = c.parent_autonomy;
        Context ctx;
        ctx.cfg = &cfg;
        tw::copy_field(ctx.self, fronttest::tarnwick());
        tw::OwnedBuf out;
        // A refusal happens inside the child and does not fail the delegation, so the result is 0
        // in all three rows.
        ASSERT_EQ(delegate_one(ctx, "write the code", out.get(), SingleLimits{30000, 65536}), 0);
        EXPECT_NE(out.view().find("\nrelayed: " + c.observed), std::string::npos) << out.view();
        // The reported text alone would not prove it: the file has to exist for the autonomous
        // parent and be absent for the other two.
        EXPECT_EQ(twtest::file_exists(target), c.parent_autonomy == 1);
    }
}

// The question before a delegation says what approving it lets the
// delegates do, which its arguments do not show.
TEST(DelegateRights, QuestionSaysWhatApprovingAllows) {
    const std::string read_only =
        "note: delegates may read files but not change them or run commands; that needs tarnwick --autonomous\n";
    const struct {
        const char *tool;
        int autonomy;
        std::string note;
    } cases[] = {
        {"delegate", 0, read_only},
        {"delegate_parallel", -1, read_only},
        {"delegate", 1, "note: delegates run with --autonomous: they may change files and run commands without "
                        "asking\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tool + std::string(" ") + std::to_string(c.autonomy));
        // No delegate is needed, since the call is declined before the tool could run; the note
        // depends on the autonomy setting.
        tw_config cfg = config_of({});
        cfg.autonomous = c.autonomy;
        tw::Owner<tw_registry, tw_registry_free> registry;
        ASSERT_EQ(tw_delegate_register(registry.get(), &cfg), 0);
        tw::Owner<tw_mock, tw_mock_free> mock;
        ASSERT_EQ(tw_mock_init(mock.get()), 0);
        // The first reply makes the agent call the tool with "{}" and the second ends the run
        // after the denial, which accounts for the two steps allowed below.
        ASSERT_EQ(tw_mock_push(mock.get(), 200, (std::string("tool ") + c.tool + " {}").c_str()), 0);
        ASSERT_EQ(tw_mock_push(mock.get(), 200, "answer ok"), 0);
        tw::File in(std::tmpfile()), question(std::tmpfile());
        // The answer "n" is written ahead of the run. The rewind puts the position back at the
        // start, where the agent will read it.
        std::fputs("n\n", in.get());
        std::rewind(in.get());
        tw_agent_opts opts{};
        opts.steps = 2;
        opts.confirm_in = in.get();
        opts.confirm_out = question.get();
        tw_agent agent{};
        agent.registry = registry.get();
        agent.opts = &opts;
        tw_mock_transport(&agent.transport, mock.get());
        tw::OwnedBuf answer, err;
        // Declining a tool is not an error of the run: it returns 0, and the refusal shows in
        // denials.
        ASSERT_EQ(tw_agent_run(&agent, "go", answer.get(), err.get()), 0) << err.view();
        EXPECT_EQ(agent.denials, 1u);
        std::rewind(question.get());
        char text[512] = "";
        // fread has filled the array by the time the string constructor copies from it, because
        // arguments are evaluated before the call. At most 511 bytes are read, so a much longer
        // question would be compared cut off.
        std::string asked(text, std::fread(text, 1, sizeof text - 1, question.get()));
        EXPECT_EQ(asked, c.note + "run " + c.tool + " (destructive) {}? [y/N] ");
    }
}

// ----------------------------------------------------------- parallel

TEST_F(DelegateChildren, ParallelArgumentErrors) {
    // Plain text is not taken as a task here, unlike with the single tool. Once "tasks" is
    // present, unusable entries are passed over one by one, and the second message appears when
    // none is left: a string instead of a list, a missing or empty task, or a task that matches no
    // delegate.
    const std::pair<const char *, const char *> cases[] = {
        {nullptr, "error: 'tasks' is required"},
        {"fix the code", "error: 'tasks' is required"},
        {"{\"tasks\":", "error: 'tasks' is required"},
        {"{}", "error: 'tasks' is required"},
        {R"({"tasks":"code"})", "error: no task could be started"},
        {R"({"tasks":[{"tags":"code"},{"task":""}]})", "error: no task could be started"},
        {R"({"tasks":[{"task":"bake a cake"}]})", "error: no task could be started"},
    };
    for (const auto &[args, expected] : cases) EXPECT_EQ(many(args), expected) << (args ? args : "NULL");
    // The configuration is looked at before the tasks, so this message replaces the one for a task
    // that cannot be started.
    cfg = config_of({});
    EXPECT_EQ(many(R"({"tasks":[{"task":"code"}]})"), "error: no delegate configured");
}

TEST_F(DelegateChildren, ParallelReport) {
    // Delegate a may run two children at once and b, by default, one. The first and third tasks
    // take both places of a, so the fourth is skipped with a line of its own instead of waiting.
    // The fifth matches nobody, which leaves three tasks in the header.
    cfg = config_of({{"a", "code", 0, "", "", 2}, {"b", "chat"}});
    std::string report = many(R"({"tasks":[
        {"task":"code status"}, {"task":"chat two"}, {"task":"code slow"}, {"task":"more code"},
        {"task":"bake"}]})");
    EXPECT_EQ(report.rfind("[a at max_parallel 2, task skipped]\n[parallel: 3 task(s), ", 0), 0u) << report;
    // The status lines of the child stay out of its section; its size counts them.
    const std::string status_output = "tarnwick: 1 request(s)\nthe answer\ntarnwick: last";
    // The size is 48 B, for 23, 11 and 14 bytes of output, though only the answer line is printed.
    EXPECT_NE(report.find(" | exit 0 | " + std::to_string(status_output.size()) +
                          " B | task mentions 'code'\n> code status\n\nthe answer\n\n## task 2 | model b | "
                          "score 3 | "),
              std::string::npos)
        << report;
    // A child with a nonzero exit keeps its output in this report, where the single tool would
    // hide it. The 11 bytes are "answer two" and its line feed.
    EXPECT_NE(report.find(" | exit 2 | 11 B | task mentions 'chat'\n> chat two\n\nanswer two\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("\n## task 3 | model a | score 3 | "), std::string::npos) << report;
    // Sections follow the order of the tasks, not the order in which the children finish.
    EXPECT_NE(report.find("> code slow\n\nslow answer\n\n## summary\n- a: 2 task(s), "), std::string::npos)
        << report;
    EXPECT_NE(report.find(" ms total\n- b: 1 task(s), "), std::string::npos) << report;
    EXPECT_EQ(report.find("tarnwick:"), std::string::npos) << report;
}

TEST_F(DelegateChildren, ParallelLooksAtEightTasksAtMost) {
    // Room for ten at once, so that the limit on tasks is what stops at eight and not
    // max_parallel. The tasks count from 0, which makes "code 7" the last one run.
    cfg = config_of({{"a", "code", 0, "", "", 10}});
    std::string tasks;
    for (int i = 0; i < 10; ++i) tasks += std::string(i ? "," : "") + "{\"task\":\"code " + std::to_string(i) + "\"}";
    std::string report = many(("{\"tasks\":[" + tasks + "]}").c_str());
    EXPECT_EQ(report.rfind("[parallel: 8 task(s), ", 0), 0u) << report;
    EXPECT_NE(report.find("> code 7\n"), std::string::npos);
    EXPECT_EQ(report.find("> code 8\n"), std::string::npos);
    EXPECT_NE(report.find("- a: 8 task(s), "), std::string::npos);
}

TEST_F(DelegateChildren, ParallelDropsOutputPastTheCap) {
    std::string report = many(R"({"tasks":[{"task":"code seventy"}]})");
    std::size_t at = report.find(" | exit 0 | ");
    ASSERT_NE(at, std::string::npos) << report.substr(0, 300);
    // 12 is the length of " | exit 0 | ", so the number starts right there, and stoul stops at the
    // blank before the unit.
    unsigned long kept = std::stoul(report.substr(at + 12));
    EXPECT_GT(kept, 0u);
    // The check is an upper bound and not an exact size. Unlike the single tool, the parallel one
    // adds no marker when output was dropped.
    EXPECT_LE(kept, 65536u);
    EXPECT_EQ(report.find("truncated"), std::string::npos);
}

TEST_F(DelegateChildren, ParallelWallClockKillsTheRest) {
    cfg = config_of({{"a", "code"}, {"b", "chat"}});
    std::string report = many(R"({"tasks":[{"task":"code forever"},{"task":"chat now"}]})", 700);
    EXPECT_EQ(report.rfind("[parallel: timeout, killing the rest]\n[parallel: 2 task(s), ", 0), 0u) << report;
    // A killed child is listed with exit -1, 0 ms and 0 B, and it still counts as a task in the
    // summary.
    EXPECT_NE(report.find("\n## task 1 | model a | score 3 | 0 ms | exit -1 | 0 B | "), std::string::npos) << report;
    // A child that finished before the limit keeps its full section: "answer: chat now" and a line
    // feed are 17 bytes.
    EXPECT_NE(report.find(" | exit 0 | 17 B | task mentions 'chat'\n> chat now\n\nanswer: chat now\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("- a: 1 task(s), 0 ms total\n"), std::string::npos) << report;
}

// ------------------------------------- through build/tarnwick and its children

// A parent run whose model calls tool with arguments and then answers with
// the observation; the delegates come from its configuration file.
fronttest::Ran run_parent(const twtest::TempDir &dir, twtest::HttpServer &parent, const std::string &tool,
                          const std::string &arguments, const std::string &delegates) {
    // The replies have to be queued before the program starts, since it contacts the server as
    // soon as it runs.
    fronttest::relay_tool(parent, tool, arguments);
    twtest::write_file(dir.file("tw.conf"), delegates);
    // Both delegation tools are destructive, so without --autonomous the run would stop to ask
    // before calling them.
    return fronttest::run_tarnwick(dir, {"--config", dir.file("tw.conf"), "--endpoint",
                                         parent.url("/v1/chat/completions"), "--model", "parent-model",
                                         "--autonomous", "-p", "get it done"});
}

// Builds one configuration line. It sets no prio, which is why the report shows prio 0.
std::string delegate_line(const char *id, const twtest::HttpServer &server, const char *tags) {
    return std::string("delegate = ") + id + " | endpoint=" + server.url("/v1/chat/completions") +
           " | model=model-" + id + " | tags=" + tags + "\n";
}

TEST(DelegateEndToEnd, DelegateRunsTheOwnExecutable) {
    twtest::TempDir dir;
    twtest::HttpServer parent, child;
    child.push(fronttest::answer_reply("CHILD-ANSWER-42"));
    auto run = run_parent(dir, parent, "delegate", R"({"task":"write code for the parser"})",
                          delegate_line("helper", child, "code"));
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out.rfind("relayed: [delegate helper, score 3, prio 0: task mentions 'code']\n", 0), 0u)
        << run.out;
    EXPECT_NE(run.out.find("CHILD-ANSWER-42\n"), std::string::npos) << run.out;
    auto requests = child.requests();
    // One request means that the child answered directly, and the parent's own exchange went to
    // the other server. The child's user message is the task text alone, not the JSON arguments.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find("\"model\":\"model-helper\""), std::string::npos);
    EXPECT_EQ(fronttest::last_message(requests[0].body, "user"), "write code for the parser");
}

TEST(DelegateEndToEnd, ParallelDelegatesRunAtTheSameTime) {
    twtest::TempDir dir;
    twtest::HttpServer parent, a, b, c;
    for (auto *server : {&a, &b, &c}) {
        auto reply = fronttest::answer_reply("answer from " + std::to_string(server->port()));
        // Each child waits a second for its model. One after another they would need at least 3000
        // ms, so a total below 2800 shows that they overlap and still leaves ample time for
        // starting the processes.
        reply.delay_ms = 1000;
        server->push(reply);
    }
    auto run = run_parent(dir, parent, "delegate_parallel",
                          R"({"tasks":[{"task":"alpha job"},{"task":"beta job"},{"task":"gamma job"}]})",
                          delegate_line("a", a, "alpha") + delegate_line("b", b, "beta") +
                              delegate_line("c", c, "gamma"));
    EXPECT_EQ(run.code, 0) << run.err;
    const std::string &report = run.out;
    ASSERT_EQ(report.rfind("relayed: [parallel: 3 task(s), ", 0), 0u) << report;
    // The offset skips the fixed start of the report checked just above, and strtol stops at the
    // first character after the digits.
    long wall_ms = std::strtol(report.c_str() + std::string("relayed: [parallel: 3 task(s), ").size(), nullptr, 10);
    EXPECT_LT(wall_ms, 2800) << report;
    int n = 1;
    for (auto *server : {&a, &b, &c}) {
        // The servers are visited in the order of their tasks, so n from 1 to 3 gives the ids a to
        // c.
        std::string id(1, static_cast<char>('a' + n - 1));
        EXPECT_NE(report.find("\n## task " + std::to_string(n) + " | model " + id + " | score 3 | "),
                  std::string::npos) << report;
        EXPECT_NE(report.find("\nanswer from " + std::to_string(server->port()) + "\n"), std::string::npos)
            << report;
        EXPECT_NE(report.find("\n- " + id + ": 1 task(s), "), std::string::npos) << report;
        EXPECT_EQ(server->request_count(), 1u);
        ++n;
    }
    EXPECT_NE(report.find("\n## summary\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("tarnwick:"), std::string::npos) << report;
}

TEST(DelegateEndToEnd, CliDelegateRunsThroughThePlugin) {
    twtest::TempDir dir;
    twtest::HttpServer parent;
    // The script prints its first two arguments. Seeing "-p" and then the task shows that cmd is
    // split into words and that the task follows as one further argument, blanks included.
    twtest::write_file(dir.file("claude.sh"), "#!/bin/sh\nprintf 'cli delegate (%s) says: %s\\n' \"$1\" \"$2\"\n",
                       0755);
    auto run = run_parent(dir, parent, "delegate", R"({"task":"review this code"})",
                          "delegate = clidel | kind=cli | cmd=" + dir.file("claude.sh") +
                              " -p | endpoint=http://127.0.0.1:9/unused | model=unused | tags=review\n");
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("\ncli delegate (-p) says: review this code\n"), std::string::npos) << run.out;
}

} // namespace
