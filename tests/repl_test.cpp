// The interactive tarnwick in a real terminal: build/tarnwick runs inside a
// tmux pane, keys are typed with send-keys and the screen is read back with
// capture-pane, against a loopback chat endpoint that streams its replies.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "frontend_support.hpp"
#include "platform/json.hpp"

namespace {

using fronttest::json_string;
using twtest::HttpReply;
using twtest::HttpRequest;

// Runs a command and returns what it printed (standard error included).
std::string run_command(const std::vector<std::string> &argv) {
    tw::SpawnOptions o;
    o.argv = argv;
    o.stderr_mode = tw::ChildStderr::Merge;
    twtest::Finished done = twtest::run_to_end(o, 10000);
    return done.started ? done.output : "cannot start " + argv[0] + ": " + done.error;
}

// One tmux server of its own (its socket in the test's directory) with one
// pane running tarnwick. The pane stays after the program ends, so its last
// screen and exit status can still be read. Each terminal has a socket of its
// own: a server that was told to exit may still hold the last one's.
class Terminal {
    static inline int terminals_started = 0;

  public:
    Terminal(const twtest::TempDir &dir, const std::string &endpoint, const std::vector<std::string> &args,
             int columns = 110)
        : socket_(dir.file("tmux-" + std::to_string(++terminals_started) + ".sock")),
          status_file_(dir.file("exit-status")) {
        std::remove(status_file_.c_str());
        twtest::write_file(dir.file("tmux.conf"), "set -g remain-on-exit on\nset -g history-limit 5000\n");
        std::vector<std::string> argv = {
            "tmux", "-S", socket_, "-f", dir.file("tmux.conf"), "new-session", "-d", "-x", std::to_string(columns), "-y", "40", "-c",
            dir.path(), "--",
            // A hermetic environment: HOME is the test's directory; a failed
            // request is not tried again.
            "env", "-i", "HOME=" + dir.path(), "PATH=" + std::string(std::getenv("PATH")), "TERM=xterm-256color",
            "LANG=C.UTF-8", "TARNWICK_LOCALE=en", "TARNWICK_REQUEST_ATTEMPTS=1",
            "TARNWICK_LOCALE_DIR=" + std::string(TW_TEST_SOURCE_DIR) + "/../share/locale",
            // The shell keeps the exit status (tmux may be slow to report it);
            // its no-op trap lets Ctrl-C reach only the program.
            // The terminal's settings after the program are kept too.
            "/bin/sh", "-c",
            "trap : INT; \"$0\" \"$@\"; s=$?; stty -a > " + dir.file("tty-after") + "; echo $s > " + status_file_, fronttest::tarnwick(),
            "--no-config", "--endpoint", endpoint, "--model", "m1"};
        argv.insert(argv.end(), args.begin(), args.end());
        started_ = run_command(argv);
    }
    ~Terminal() { run_command({"tmux", "-S", socket_, "kill-server"}); }

    const std::string &start_output() const { return started_; }

    // Types text literally (no key names), then Enter unless told otherwise.
    void type(const std::string &text, bool enter = true) {
        run_command({"tmux", "-S", socket_, "send-keys", "-t", "0", "-l", text});
        if (enter) key("Enter");
    }
    void key(const std::string &name) { run_command({"tmux", "-S", socket_, "send-keys", "-t", "0", name}); }
    // Two quick presses of a key, a fifth of a second apart as the tmux
    // server times them, however slowly this test gets scheduled. Sent in
    // one write they would merge into one signal.
    void key_twice(const std::string &name) {
        run_command({"tmux", "-S", socket_, "send-keys", "-t", "0", name, ";", "run-shell", "sleep 0.2", ";",
                     "send-keys", "-t", "0", name});
    }

    // The whole pane with its scrollback, wrapped lines joined.
    std::string screen() { return run_command({"tmux", "-S", socket_, "capture-pane", "-p", "-J", "-S", "-", "-t", "0"}); }

    // The pane with its scrollback, row by row as the terminal shows it.
    std::string rows() { return run_command({"tmux", "-S", socket_, "capture-pane", "-p", "-S", "-", "-t", "0"}); }

    // The pane's title, as escape sequences from the program may set it.
    std::string title() { return run_command({"tmux", "-S", socket_, "display-message", "-p", "-t", "0", "#{pane_title}"}); }

    // Polls the screen until it shows text count times; false after timeout.
    bool wait_for(const std::string &text, int count = 1, int timeout_ms = kPatience) {
        return twtest::eventually([&] { return occurrences(screen(), text) >= count; }, timeout_ms, kPollMs);
    }

    // The program's exit status once it has ended; "" while it runs.
    std::string exit_status() const { return twtest::read_file(status_file_); }
    bool wait_exit(int timeout_ms = kPatience) {
        return twtest::eventually([&] { return !exit_status().empty(); }, timeout_ms, kPollMs);
    }

    // Deadlines, not pauses: a passing test never waits them out, and a
    // loaded machine (two cores, sanitizers, parallel tests) gets time.
    static constexpr int kPatience = 30000;

    // Each look at the screen runs tmux: not more often than this.
    static constexpr int kPollMs = 20;

    static int occurrences(const std::string &haystack, const std::string &needle) {
        int n = 0;
        for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
        return n;
    }

  private:
    std::string socket_;
    std::string status_file_;
    std::string started_;
};

// One chunk of a streamed chat-completions reply.
std::string delta(const std::string &json) { return R"(data: {"choices":[{"index":0,"delta":)" + json + "}]}"; }

HttpReply streamed_answer(const std::vector<std::string> &pieces, int delay_ms = 0) {
    std::vector<std::string> events;
    for (const auto &p : pieces) events.push_back(delta("{\"content\":" + json_string(p) + "}"));
    events.push_back(R"(data: {"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":3}})");
    events.push_back("data: [DONE]");
    return HttpReply::sse(events, delay_ms);
}

HttpReply streamed_tool_call(const std::string &tool, const std::string &arguments) {
    return HttpReply::sse({delta(R"({"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call-1",)"
                                 R"("type":"function","function":{"name":)" +
                                 json_string(tool) + R"(,"arguments":)" + json_string(arguments) + "}}]}"),
                           "data: [DONE]"});
}

// Role and content of the last message of a request body.
std::pair<std::string, std::string> last_message(const std::string &body) {
    tw::JsonTree root(mcp_parse(body.c_str()));
    const mcp_json *messages = mcp_arg(root.get(), "messages");
    std::pair<std::string, std::string> found;
    if (size_t n = mcp_array_len(messages)) {
        const mcp_json *m = mcp_array_at(messages, n - 1);
        const char *role = mcp_arg_string(m, "role");
        const char *content = mcp_arg_string(m, "content");
        found = {role ? role : "", content ? content : ""};
    }
    return found;
}

// A model that writes the file named by the user's message, then reports
// what the tool observed.
void write_the_named_file(twtest::HttpServer &server) {
    server.set_handler([](const HttpRequest &r) {
        auto [role, content] = last_message(r.body);
        if (role == "tool") return streamed_answer({"relayed: " + content});
        return streamed_tool_call("write", R"({"path":")" + content + R"(","content":"hi\n"})");
    });
}

struct Repl : ::testing::Test {
    twtest::TempDir dir;
    twtest::HttpServer server;
    std::string endpoint = server.url("/v1/chat/completions");
};

TEST_F(Repl, StreamsTheAnswerAsItArrivesAndCountsIt) {
    server.push(streamed_answer({"first-piece", " last-piece"}, 500));
    twtest::write_file(dir.file("AGENTS.md"), "be brief\n");
    Terminal t(dir, endpoint, {});
    ASSERT_TRUE(t.wait_for("/help lists the commands")) << t.start_output() << t.screen();
    // A trailing backslash continues the input on the next line.
    t.type("tell me\\");
    t.type("in two lines");
    ASSERT_TRUE(t.wait_for("first-piece")) << t.screen();
    EXPECT_EQ(t.screen().find("last-piece"), std::string::npos) << "shown before it was sent";
    ASSERT_TRUE(t.wait_for("first-piece last-piece")) << t.screen();
    ASSERT_TRUE(t.wait_for("1 request(s), 12 token(s), 0 tool call(s), 0 denied")) << t.screen();
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(last_message(server.requests()[0].body).second, "tell me\nin two lines");

    t.type("/status");
    ASSERT_TRUE(t.wait_for("compactions: 0")) << t.screen();
    std::string screen = t.screen();
    for (const char *line : {"requests: 1", "tokens: 9 in, 3 out", "tool calls: 0, denied: 0", "widgets: none",
                             "/AGENTS.md (9 bytes)"})
        EXPECT_NE(screen.find(line), std::string::npos) << line << "\n" << screen;
    EXPECT_NE(screen.find("bytes sent: "), std::string::npos) << screen;
    EXPECT_NE(screen.find("project instructions: "), std::string::npos) << screen;
    // The body that went to the endpoint, beside the conversation's estimate.
    const std::string sent = "bytes sent: " + std::to_string(server.requests()[0].body.size()) +
                             " in request bodies (conversation estimate: ";
    EXPECT_NE(screen.find(sent), std::string::npos) << sent << "\n" << screen;

    // The one exchange is one record.
    t.type("/sessions");
    ASSERT_TRUE(t.wait_for("  1 record  last: tell me")) << t.screen();
    EXPECT_EQ(t.screen().find("1 records"), std::string::npos) << t.screen();

    // Another model is another transport; the count goes on.
    server.push(streamed_answer({"second-answer"}));
    t.type("/model m2");
    t.type("and now?");
    ASSERT_TRUE(t.wait_for("2 request(s)")) << t.screen();
    t.type("/status");
    ASSERT_TRUE(t.wait_for("compactions: 0", 2)) << t.screen();
    const std::size_t both = server.requests()[0].body.size() + server.requests()[1].body.size();
    EXPECT_NE(t.screen().find("bytes sent: " + std::to_string(both) + " in request bodies"), std::string::npos)
        << both << "\n" << t.screen();

    t.type("/quit");
    ASSERT_TRUE(t.wait_exit()) << t.screen();
    EXPECT_EQ(t.exit_status(), "0\n") << t.screen();
}

// A one-shot answer streamed to a terminal shows up piece by piece, with its
// control bytes visible: the title stays.
TEST_F(Repl, OneShotStreamAtATerminalShowsEachPieceMadeVisible) {
    server.push(streamed_answer({"first-piece \x1b]2;RETITLED\x07", " last-piece"}, 500));
    Terminal t(dir, endpoint, {"--stream", "-p", "go"});
    ASSERT_TRUE(t.wait_for("first-piece \\x1b]2;RETITLED\\x07")) << t.start_output() << t.screen();
    EXPECT_EQ(t.screen().find("last-piece"), std::string::npos) << "shown before it was sent";
    ASSERT_TRUE(t.wait_exit()) << t.screen();
    EXPECT_EQ(t.exit_status(), "0\n") << t.screen();
    EXPECT_NE(t.screen().find("first-piece \\x1b]2;RETITLED\\x07 last-piece\n"), std::string::npos) << t.screen();
    EXPECT_EQ(t.title().find("RETITLED"), std::string::npos) << t.title();
}

TEST_F(Repl, AsksBeforeAWriteAndHonoursYesAndNo) {
    write_the_named_file(server);
    Terminal t(dir, endpoint, {});
    ASSERT_TRUE(t.wait_for("/help lists the commands")) << t.start_output() << t.screen();

    t.type("yes.txt");
    ASSERT_TRUE(t.wait_for("[y/n/a]")) << t.screen();
    EXPECT_NE(t.screen().find("run write (mutate) {\"path\":\"yes.txt\""), std::string::npos) << t.screen();
    t.type("y");
    ASSERT_TRUE(t.wait_for("relayed: wrote 3 bytes to yes.txt")) << t.screen();
    EXPECT_EQ(twtest::read_file(dir.file("yes.txt")), "hi\n");
    EXPECT_NE(t.screen().find("+hi"), std::string::npos) << "the diff is shown\n" << t.screen();

    t.type("no.txt");
    ASSERT_TRUE(t.wait_for("[y/n/a]", 2)) << t.screen();
    t.type("n");
    ASSERT_TRUE(t.wait_for("relayed: error: denied by operator")) << t.screen();
    EXPECT_FALSE(twtest::file_exists(dir.file("no.txt")));
    ASSERT_TRUE(t.wait_for("4 request(s), 24 token(s), 2 tool call(s), 1 denied")) << t.screen();
}

// One key press answers, without Enter; Enter alone refuses, Ctrl-C refuses
// and cancels the turn, and "a" lets later calls of the tool run unasked.
TEST_F(Repl, OneKeyAnswersTheQuestion) {
    write_the_named_file(server);
    struct Case {
        const char *key;
        const char *file;
        bool runs;
        const char *outcome;
    };
    const Case cases[] = {
        {"y", "by-y.txt", true, "relayed: wrote 3 bytes to by-y.txt"},
        {"n", "by-n.txt", false, "relayed: error: denied by operator"},
        {"Enter", "by-enter.txt", false, "relayed: error: denied by operator"},
        {"C-c", "by-ctrl-c.txt", false, "cancelled"},
        {"a", "by-a.txt", true, "write is allowed for the rest of this session"},
    };
    Terminal t(dir, endpoint, {});
    ASSERT_TRUE(t.wait_for("/help lists the commands")) << t.start_output() << t.screen();
    int asked = 0, outcomes = 0;
    for (const Case &c : cases) {
        const std::string outcome = c.outcome;
        const int seen = Terminal::occurrences(t.screen(), outcome);
        t.type(c.file);
        ASSERT_TRUE(t.wait_for("[y/n/a]", ++asked)) << c.key << "\n" << t.screen();
        t.key(c.key);
        ASSERT_TRUE(t.wait_for(outcome, seen + 1)) << c.key << "\n" << t.screen();
        ASSERT_TRUE(t.wait_for("request(s)", ++outcomes)) << c.key << "\n" << t.screen();
        EXPECT_EQ(twtest::file_exists(dir.file(c.file)), c.runs) << c.key << "\n" << t.screen();
    }
    t.type("after-a.txt");
    ASSERT_TRUE(t.wait_for("relayed: wrote 3 bytes to after-a.txt")) << t.screen();
    EXPECT_EQ(Terminal::occurrences(t.screen(), "[y/n/a]"), asked) << "not asked again\n" << t.screen();
}

// /undo shows the last turn's diff and asks; yes takes back that turn only
// and the model hears of it with the next input, no leaves everything as it
// is.
TEST_F(Repl, UndoTakesBackTheLastTurnAfterAsking) {
    server.set_handler([](const HttpRequest &r) {
        auto [role, content] = last_message(r.body);
        if (role == "tool") return streamed_answer({"relayed: " + content});
        if (content.rfind("(", 0) == 0) return streamed_answer({"heard"});
        return streamed_tool_call("write", R"({"path":")" + content + R"(","content":"hi\n"})");
    });
    Terminal t(dir, endpoint, {"--autonomous"});
    ASSERT_TRUE(t.wait_for("/help lists the commands")) << t.start_output() << t.screen();
    for (const char *file : {"first.txt", "second.txt"}) {
        t.type(file);
        ASSERT_TRUE(t.wait_for(std::string("relayed: wrote 3 bytes to ") + file)) << t.screen();
    }
    t.type("/undo");
    ASSERT_TRUE(t.wait_for("undo the last turn? [y/n]")) << t.screen();
    EXPECT_NE(t.screen().find("created second.txt"), std::string::npos) << t.screen();
    EXPECT_EQ(t.screen().find("created first.txt"), std::string::npos) << t.screen();
    t.key("y");
    ASSERT_TRUE(t.wait_for("removed second.txt")) << t.screen();
    EXPECT_FALSE(twtest::file_exists(dir.file("second.txt")));

    t.type("/undo");
    ASSERT_TRUE(t.wait_for("undo the last turn? [y/n]", 2)) << t.screen();
    EXPECT_NE(t.screen().find("created first.txt"), std::string::npos) << t.screen();
    t.key("n");
    ASSERT_TRUE(t.wait_for("nothing was changed")) << t.screen();
    EXPECT_EQ(twtest::read_file(dir.file("first.txt")), "hi\n");

    t.type("go on");
    ASSERT_TRUE(t.wait_for("heard")) << t.screen();
    EXPECT_EQ(last_message(server.requests().back().body).second,
              "(the operator undid earlier changes: removed second.txt)\n\ngo on");
}

// Even autonomous, a likely secret store is asked about, every time: "a"
// lets that one read pass and no later one.
TEST_F(Repl, ASecretStoreIsAskedAboutEvenWhenAutonomous) {
    twtest::write_file(dir.file(".env"), "TOKEN=x\n");
    server.set_handler([](const HttpRequest &r) {
        auto [role, content] = last_message(r.body);
        if (role == "tool") return streamed_answer({"relayed: " + content});
        return streamed_tool_call("read", R"({"path":".env"})");
    });
    Terminal t(dir, endpoint, {"--autonomous"});
    ASSERT_TRUE(t.wait_for("/help lists the commands")) << t.start_output() << t.screen();
    t.type("look");
    ASSERT_TRUE(t.wait_for("(likely secret store: it may hold credentials) {\"path\":\".env\"}? [y/n/a]")) << t.screen();
    t.key("a");
    ASSERT_TRUE(t.wait_for("1 tool call(s), 0 denied")) << t.screen();
    EXPECT_NE(t.screen().find("relayed:      1 TOKEN=x"), std::string::npos) << t.screen();
    t.type("again");
    ASSERT_TRUE(t.wait_for("[y/n/a]", 2)) << t.screen();
    t.key("n");
    ASSERT_TRUE(t.wait_for("relayed: error: denied by operator (.env looks like a secret store")) << t.screen();
}

// A line typed while the model still chooses its tool is for the model: it
// neither answers the question that follows nor gets lost.
TEST_F(Repl, ALineTypedBeforeTheQuestionIsNoAnswerToIt) {
    std::atomic<bool> asked{false}, typed{false};
    server.set_handler([&](const HttpRequest &r) {
        auto [role, content] = last_message(r.body);
        if (content != "write it") return streamed_answer({"got " + role + ": " + content});
        asked = true;
        twtest::eventually([&] { return typed.load(); }, Terminal::kPatience, Terminal::kPollMs);
        return streamed_tool_call("write", R"({"path":"a.txt","content":"hi\n"})");
    });
    Terminal t(dir, endpoint, {});
    ASSERT_TRUE(t.wait_for("/help lists the commands")) << t.start_output() << t.screen();
    t.type("write it");
    ASSERT_TRUE(twtest::eventually([&] { return asked.load(); }, Terminal::kPatience, Terminal::kPollMs));
    t.type("yes, and more");
    typed = true;
    ASSERT_TRUE(t.wait_for("[y/n/a]")) << t.screen();
    t.key("n");
    ASSERT_TRUE(t.wait_for("got user: yes, and more")) << t.screen();
    EXPECT_FALSE(twtest::file_exists(dir.file("a.txt"))) << t.screen();
}

// While a tool runs the spinner names it and counts its seconds.
TEST_F(Repl, TheSpinnerNamesTheRunningToolAndItsSeconds) {
    server.set_handler([](const HttpRequest &r) {
        if (last_message(r.body).first == "tool") return streamed_answer({"waited"});
        return streamed_tool_call("run", R"({"command":"while [ ! -e go ]; do sleep 0.05; done"})");
    });
    Terminal t(dir, endpoint, {});
    ASSERT_TRUE(t.wait_for("/help lists the commands")) << t.start_output() << t.screen();
    t.type("wait for go");
    ASSERT_TRUE(t.wait_for("[y/n/a]")) << t.screen();
    t.key("y");
    ASSERT_TRUE(t.wait_for("running run (1s)")) << t.screen();
    twtest::write_file(dir.file("go"), "");
    ASSERT_TRUE(t.wait_for("waited")) << t.screen();
    EXPECT_EQ(t.screen().find("running run"), std::string::npos) << "the spinner is gone\n" << t.screen();
}

// Lists fill the terminal's rows and break only between words: the names of
// /theme, the texts of /help after their column, the hint under them.
TEST_F(Repl, ListsBreakBetweenWordsAtTheTerminalsWidth) {
    Terminal t(dir, endpoint, {}, 60);
    ASSERT_TRUE(t.wait_for("session sess-")) << t.start_output() << t.screen();
    const char *const *names = nullptr;
    std::size_t count = 0;
    tw_theme_list(&names, &count);
    ASSERT_GT(count, 10u);
    t.type("/theme");
    ASSERT_TRUE(t.wait_for(names[count - 1])) << t.screen();
    t.type("/help");
    ASSERT_TRUE(t.wait_for("Ctrl-C cancels")) << t.screen();
    const std::string rows = t.rows();
    // A word the terminal broke is on no row whole.
    auto whole = [&](const std::string &word) {
        for (std::size_t at = rows.find(word); at != std::string::npos; at = rows.find(word, at + 1)) {
            char before = at ? rows[at - 1] : '\n', after = rows[at + word.size()];
            if ((before == ' ' || before == '\n') && (after == ' ' || after == '*' || after == '\n')) return true;
        }
        return false;
    };
    for (std::size_t i = 0; i < count; ++i) EXPECT_TRUE(whole(names[i])) << names[i] << "\n" << rows;
    for (const char *word : {"requests,", "denials,", "compactions,", "widgets", "commands,", "leaves.", "clears"})
        EXPECT_TRUE(whole(word)) << word << "\n" << rows;
    const std::size_t continued = rows.find("\n" + std::string(17, ' '));
    ASSERT_NE(continued, std::string::npos) << "a help text goes on in its own column\n" << rows;
    EXPECT_NE(rows[continued + 18], ' ') << rows;
}

// Arguments that erase the line and move the cursor cannot make the question
// show a harmless command while another runs: it shows them whole, control
// bytes visible, even where the tool line shortens them, and that is what runs.
TEST_F(Repl, TheQuestionShowsTheWholeArgumentsAsTheyRun) {
    const std::string padding(150, 'z');
    const std::string arguments = "{\"command\":\"touch ran-hidden; : \x1b[2K\recho harmless " + padding + "\"}";
    server.set_handler([&](const HttpRequest &r) {
        if (last_message(r.body).first == "tool") return streamed_answer({"finished"});
        return streamed_tool_call("run", arguments);
    });
    Terminal t(dir, endpoint, {});
    ASSERT_TRUE(t.wait_for("/help lists the commands")) << t.start_output() << t.screen();
    t.type("clean up");
    ASSERT_TRUE(t.wait_for("[y/n/a]")) << t.screen();
    std::string screen = t.screen();
    EXPECT_NE(screen.find("run run (destructive) {\"command\":\"touch ran-hidden; : \\x1b[2K\\x0decho harmless " +
                          padding + "\"}? [y/n/a]"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("[run] {\"command\":\"touch ran-hidden; : \\x1b[2K echo harmless zzz"), std::string::npos)
        << screen;
    t.type("y");
    ASSERT_TRUE(t.wait_for("finished")) << t.screen();
    EXPECT_TRUE(twtest::file_exists(dir.file("ran-hidden")));
}

// A file that would retitle the terminal, read by the model and quoted in its
// answer, is shown with the sequence visible, and the title stays.
TEST_F(Repl, AFileCannotRetitleTheTerminal) {
    twtest::write_file(dir.file("notes.txt"), "note \x1b]2;RETITLED\x07 end\n");
    server.set_handler([](const HttpRequest &r) {
        auto [role, content] = last_message(r.body);
        if (role == "tool") return streamed_answer({"it says: ", content});
        return streamed_tool_call("read", R"({"path":"notes.txt"})");
    });
    Terminal t(dir, endpoint, {});
    ASSERT_TRUE(t.wait_for("/help lists the commands")) << t.start_output() << t.screen();
    const std::string title = t.title();
    t.type("read the notes");
    ASSERT_TRUE(t.wait_for("1 tool call(s)")) << t.screen();
    const std::string shown = "note \\x1b]2;RETITLED\\x07 end";
    EXPECT_EQ(Terminal::occurrences(t.screen(), shown), 2) << "in the observation and in the answer\n" << t.screen();
    EXPECT_EQ(t.title(), title);
}

TEST_F(Repl, DelegateQuestionSaysTheDelegatesMayChangeNothing) {
    server.set_handler([](const HttpRequest &r) {
        auto [role, content] = last_message(r.body);
        if (role == "tool") return streamed_answer({"relayed: " + content});
        return streamed_tool_call("delegate", R"({"task":"fix the code"})");
    });
    Terminal t(dir, endpoint, {});
    ASSERT_TRUE(t.wait_for("/help lists the commands")) << t.start_output() << t.screen();
    t.type("hand it over");
    ASSERT_TRUE(t.wait_for("[y/n/a]")) << t.screen();
    EXPECT_NE(t.screen().find("note: delegates may read files but not change them or run commands; that needs "
                              "tarnwick --autonomous\n"),
              std::string::npos)
        << t.screen();
    t.type("n");
    ASSERT_TRUE(t.wait_for("relayed: error: denied by operator")) << t.screen();
}

TEST_F(Repl, CtrlCCancelsASlowStreamAndTheNextTurnWorks) {
    server.push(streamed_answer({"slow-start", " never-shown"}, 800));
    server.push(streamed_answer({"fine-now"}));
    Terminal t(dir, endpoint, {});
    ASSERT_TRUE(t.wait_for("/help lists the commands")) << t.start_output() << t.screen();

    t.type("take your time");
    ASSERT_TRUE(t.wait_for("slow-start")) << t.screen();
    t.key("C-c");
    ASSERT_TRUE(t.wait_for("cancelled")) << t.screen();

    // At the prompt Ctrl-C throws away what was typed.
    t.type("typed-then-dropped", false);
    ASSERT_TRUE(t.wait_for("typed-then-dropped")) << t.screen();
    t.key("C-c");
    t.type("again");
    ASSERT_TRUE(t.wait_for("fine-now")) << t.screen();
    EXPECT_EQ(t.screen().find("never-shown"), std::string::npos) << t.screen();
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_EQ(last_message(server.requests()[1].body).second, "again");
    EXPECT_EQ(t.exit_status(), "") << "the program is still running";

    // Two presses within a second leave the program.
    server.push(streamed_answer({"slow-again", " never-shown"}, 800));
    t.type("once more");
    ASSERT_TRUE(t.wait_for("slow-again")) << t.screen();
    t.key_twice("C-c");
    ASSERT_TRUE(t.wait_exit()) << t.screen();
    EXPECT_EQ(t.exit_status(), "130\n") << t.screen();
}

// A turn cancelled after a write leaves a line saying so: the next turn's
// request alternates and tells the model the file was changed.
TEST_F(Repl, TheTurnAfterACancelledOneHearsWhatItChanged) {
    server.set_handler([](const HttpRequest &r) {
        auto [role, content] = last_message(r.body);
        if (content == "write it") return streamed_tool_call("write", R"({"path":"a.txt","content":"x"})");
        if (role == "tool") return streamed_answer({"slow-start", " never-shown"}, 800);
        return streamed_answer({"fine-now"});
    });
    Terminal t(dir, endpoint, {});
    ASSERT_TRUE(t.wait_for("/help lists the commands")) << t.start_output() << t.screen();
    t.type("write it");
    ASSERT_TRUE(t.wait_for("[y/n/a]")) << t.screen();
    t.type("y");
    ASSERT_TRUE(t.wait_for("slow-start")) << t.screen();
    t.key("C-c");
    ASSERT_TRUE(t.wait_for("cancelled")) << t.screen();
    t.type("what now?");
    ASSERT_TRUE(t.wait_for("fine-now")) << t.screen();
    ASSERT_EQ(server.request_count(), 3u);
    const std::string body = server.requests()[2].body;
    EXPECT_NE(body.find(R"({"role":"tool",)"), std::string::npos) << body;
    EXPECT_NE(body.find(R"j({"role":"assistant","content":"(cancelled after: write a.txt)"},)j"
                        R"j({"role":"user","content":"what now?"})j"),
              std::string::npos)
        << body;
}

TEST_F(Repl, ALineTypedDuringATurnGoesToTheModelBeforeItsNextRequest) {
    twtest::write_file(dir.file("notes.txt"), "one note\n");
    server.set_handler([](const HttpRequest &r) {
        auto [role, content] = last_message(r.body);
        // Slow enough that the operator types while the tool call arrives.
        if (content == "look at the notes")
            return HttpReply::sse({delta(R"({"role":"assistant","content":null,"tool_calls":[{"index":0,)"
                                         R"("id":"call-1","type":"function","function":{"name":"read",)"
                                         R"("arguments":"{\"path\":\"notes.txt\"}"}}]})"),
                                   "data: [DONE]"},
                                  1500);
        return streamed_answer({"got " + role + ": " + content});
    });
    Terminal t(dir, endpoint, {});
    ASSERT_TRUE(t.wait_for("/help lists the commands")) << t.start_output() << t.screen();
    t.type("look at the notes");
    ASSERT_TRUE(twtest::eventually([&] { return server.request_count() >= 1; }, Terminal::kPatience,
                                   Terminal::kPollMs));
    t.type("and-also-this");
    ASSERT_TRUE(t.wait_for("got user: and-also-this")) << t.screen();
    ASSERT_EQ(server.request_count(), 2u);
    const std::string body = server.requests()[1].body;
    EXPECT_NE(body.find(R"("role":"tool")"), std::string::npos) << "added after the observation\n" << body;
    EXPECT_EQ(Terminal::occurrences(t.screen(), "and-also-this"), 2) << "shown once, then answered\n" << t.screen();
    EXPECT_NE(t.screen().find("> (added) and-also-this\n"), std::string::npos) << t.screen();

    // The prompt afterwards echoes and reads as before, the line not in it again.
    t.type("then-this");
    ASSERT_TRUE(t.wait_for("got user: then-this")) << t.screen();
    EXPECT_NE(t.screen().find("> then-this\n"), std::string::npos) << t.screen();
    ASSERT_EQ(server.request_count(), 3u);
}

TEST_F(Repl, AnUnreachableEndpointIsOneLineWithCurlsOwnWords) {
    // Nothing listens on port 1: curl's report of the refused connection is
    // folded into the turn's one error line, which does not run on after the
    // spinner's frame.
    Terminal t(dir, "http://127.0.0.1:1/v1/chat/completions", {});
    ASSERT_TRUE(t.wait_for("/help lists the commands")) << t.start_output() << t.screen();
    t.type("anyone there?");
    ASSERT_TRUE(t.wait_for("request(s)")) << t.screen();
    std::string screen = t.screen();
    std::size_t at = screen.find("openai: ");
    ASSERT_NE(at, std::string::npos) << screen;
    EXPECT_TRUE(at == 0 || screen[at - 1] == '\n') << screen;
    EXPECT_NE(screen.find("the endpoint cannot be reached: curl: (7)", at), std::string::npos) << screen;
    EXPECT_EQ(screen.find("curl: ("), screen.find("curl: (", at)) << "curl's line is not printed beside it\n" << screen;
}

TEST_F(Repl, LeavingWhileAToolRunsLeavesTheTerminalEchoing) {
    // The command ignores SIGINT; two quick presses leave whether or not the
    // first one's cancel has ended it yet.
    server.set_handler([](const HttpRequest &r) {
        if (last_message(r.body).first == "tool") return streamed_answer({"done"});
        return streamed_tool_call("run", R"({"command":"trap '' INT; touch started; sleep 5"})");
    });
    Terminal t(dir, endpoint, {});
    ASSERT_TRUE(t.wait_for("/help lists the commands")) << t.start_output() << t.screen();
    t.type("run it");
    ASSERT_TRUE(t.wait_for("[y/n/a]")) << t.screen();
    t.type("y");
    ASSERT_TRUE(twtest::eventually([&] { return twtest::file_exists(dir.file("started")); }, Terminal::kPatience,
                                   Terminal::kPollMs));
    t.key_twice("C-c");
    ASSERT_TRUE(t.wait_exit()) << t.screen();
    EXPECT_EQ(t.exit_status(), "130\n") << t.screen();
    const std::string tty = twtest::read_file(dir.file("tty-after"));
    EXPECT_NE(tty.find(" echo "), std::string::npos) << tty;
}

// A resumed session shows its last exchange or two, a few lines of each
// message, so the operator sees where it left off; an older one is not shown.
TEST_F(Repl, ResumeShowsWhereTheSessionLeftOff) {
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, std::string>> records;
        const char *count;
        std::vector<std::string> shown;
        std::vector<std::string> hidden;
    };
    const Case cases[] = {
        {"three exchanges",
         {{"user", "first question"},
          {"assistant", "first answer"},
          {"user", "second question"},
          {"assistant", "second answer"},
          {"user", "third question"},
          {"assistant", "line 1\nline 2\nline 3\nline 4\nline 5"}},
         "(6 messages)",
         {"where this session left off:\n", "  you: second question\n", "  tarnwick: second answer\n",
          "  you: third question\n", "  tarnwick: line 1\n", "line 3\n", "... 2 more line(s)\n"},
         {"first", "line 4"}},
        {"one question", {{"user", "only question"}}, "(1 message)", {"  you: only question\n"}, {"  tarnwick:"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tw_session session{};
        ASSERT_EQ(tw_session_open(&session, dir.file(".tarnwick").c_str(), "sess-recap", nullptr), 0);
        for (const auto &[role, text] : c.records)
            ASSERT_EQ(tw_session_append(&session, role, text.c_str(), nullptr), 0);
        {
            Terminal t(dir, endpoint, {"--resume", "sess-recap"});
            ASSERT_TRUE(t.wait_for(c.count)) << t.start_output() << t.screen();
            ASSERT_TRUE(t.wait_for("/help lists the commands")) << t.screen();
            ASSERT_TRUE(t.wait_for(c.shown.back())) << t.screen();
            const std::string screen = t.screen();
            for (const std::string &text : c.shown) EXPECT_NE(screen.find(text), std::string::npos) << text << screen;
            for (const std::string &text : c.hidden) EXPECT_EQ(screen.find(text), std::string::npos) << text << screen;
        }
        std::remove(dir.file(".tarnwick/sess-recap.jsonl").c_str());
    }
}

TEST_F(Repl, CtrlCEndsARunningCommandWithAllItStarted) {
    // The command runs in a process group of its own, off the terminal's
    // signals: the cancel must still end it and its background job.
    server.set_handler([](const HttpRequest &r) {
        if (last_message(r.body).first == "tool") return streamed_answer({"not asked"});
        return streamed_tool_call("run", R"({"command":"sleep 30 & echo $! > job.pid; touch started; wait"})");
    });
    Terminal t(dir, endpoint, {"--autonomous"});
    ASSERT_TRUE(t.wait_for("/help lists the commands")) << t.start_output() << t.screen();
    t.type("run it");
    ASSERT_TRUE(twtest::eventually([&] { return twtest::file_exists(dir.file("started")); }, Terminal::kPatience,
                                   Terminal::kPollMs))
        << t.screen();
    t.key("C-c");
    ASSERT_TRUE(t.wait_for("cancelled")) << t.screen();
    const long job = std::atol(twtest::read_file(dir.file("job.pid")).c_str());
    EXPECT_TRUE(twtest::eventually([&] { return !twtest::process_running(job); }, Terminal::kPatience,
                                   Terminal::kPollMs))
        << "the background job runs on";
    EXPECT_EQ(t.exit_status(), "") << "the program is still running";
    EXPECT_EQ(server.request_count(), 1u) << "the model was asked again after the cancel";
}

TEST_F(Repl, ContinueRestoresThePreviousConversationAndHistory) {
    server.push(streamed_answer({"noted kiwi"}));
    {
        Terminal first(dir, endpoint, {});
        ASSERT_TRUE(first.wait_for("/help lists the commands")) << first.start_output() << first.screen();
        first.type("remember the word kiwi");
        ASSERT_TRUE(first.wait_for("1 request(s)")) << first.screen();
        first.key("C-d");
        ASSERT_TRUE(first.wait_exit()) << first.screen();
    }
    server.push(streamed_answer({"it was kiwi"}));
    Terminal second(dir, endpoint, {"--continue"});
    ASSERT_TRUE(second.wait_for("(2 messages)")) << second.start_output() << second.screen();
    // The history of the earlier run is there: Up brings back its input.
    second.key("Up");
    ASSERT_TRUE(second.wait_for("> remember the word kiwi")) << second.screen();
    second.key("C-c");
    second.type("which word?");
    ASSERT_TRUE(second.wait_for("it was kiwi")) << second.screen();
    ASSERT_EQ(server.request_count(), 2u);
    const std::string body = server.requests()[1].body;
    EXPECT_NE(body.find(R"({"role":"user","content":"remember the word kiwi"})"), std::string::npos) << body;
    EXPECT_NE(body.find(R"({"role":"assistant","content":"noted kiwi"})"), std::string::npos) << body;
}

// A long session over a small budget: the compactor asks for summaries
// (answered whole, not streamed) and every turn is still answered; /status
// counts the compactions, /compact compacts at once, and /fork goes on from
// the compacted conversation in a session of its own.
TEST_F(Repl, ALongSessionKeepsAnsweringThroughCompactions) {
    std::atomic<int> summaries{0};
    server.set_handler([&](const HttpRequest &r) {
        tw::JsonTree root(mcp_parse(r.body.c_str()));
        const char *first = mcp_arg_string(mcp_array_at(mcp_arg(root.get(), "messages"), 0), "content");
        if (first && std::string(first).rfind("You condense", 0) == 0)
            return HttpReply::json(R"({"choices":[{"message":{"role":"assistant","content":"summary )" +
                                   std::to_string(++summaries) + R"("},"finish_reason":"stop"}]})");
        return streamed_answer({"answer to " + last_message(r.body).second.substr(0, 7) + " " + std::string(500, 'z')});
    });
    Terminal t(dir, endpoint, {"--max-bytes", "4000"});
    ASSERT_TRUE(t.wait_for("/help lists the commands")) << t.start_output() << t.screen();
    constexpr int kTurns = 8;
    for (int turn = 1; turn <= kTurns; ++turn) {
        t.type("turn " + std::to_string(turn) + " " + std::string(500, 'y'));
        ASSERT_TRUE(t.wait_for("answer to turn " + std::to_string(turn) + " ")) << t.screen();
    }
    EXPECT_GE(summaries.load(), 3);
    t.type("/status");
    ASSERT_TRUE(t.wait_for("compactions: " + std::to_string(summaries.load()) + " (failed: 0), the last from ~"))
        << t.screen();
    t.type("/compact");
    ASSERT_TRUE(t.wait_for("compacted: ~")) << t.screen();
    t.type("/fork");
    ASSERT_TRUE(t.wait_for("forked from sess-")) << t.screen();
    t.type("after the fork");
    ASSERT_TRUE(t.wait_for("answer to after t")) << t.screen();
    const std::string body = server.requests().back().body;
    const std::string summary = "Summary of the earlier conversation (compacted):\nsummary " +
                                std::to_string(summaries.load());
    EXPECT_NE(body.find(json_string(summary)), std::string::npos) << body;
}

} // namespace

// /approval switches what runs unasked, and the prompt leads with the mode.
TEST_F(Repl, ApprovalModesDecideWhatRunsUnasked) {
    write_the_named_file(server);
    Terminal t(dir, endpoint, {});
    ASSERT_TRUE(t.wait_for("ask > ")) << t.start_output() << t.screen();

    t.type("/approval plan");
    ASSERT_TRUE(t.wait_for("plan > ")) << t.screen();
    t.type("planned.txt");
    ASSERT_TRUE(t.wait_for("relayed: error: plan mode: describe the change instead")) << t.screen();
    EXPECT_FALSE(twtest::file_exists(dir.file("planned.txt")));

    t.type("/approval edits");
    ASSERT_TRUE(t.wait_for("edits > ")) << t.screen();
    t.type("edited.txt");
    ASSERT_TRUE(t.wait_for("relayed: wrote 3 bytes to edited.txt")) << t.screen();
    EXPECT_EQ(t.screen().find("[y/n/a]"), std::string::npos) << "edits asks before no file tool\n" << t.screen();

    t.type("/approval sometimes");
    ASSERT_TRUE(t.wait_for("no approval mode 'sometimes' (ask, edits, auto or plan)")) << t.screen();
    t.type("/approval ask");
    ASSERT_TRUE(t.wait_for("approval: ask")) << t.screen();
    t.type("asked.txt");
    ASSERT_TRUE(t.wait_for("[y/n/a]")) << t.screen();
    t.type("n");
    ASSERT_TRUE(t.wait_for("relayed: error: denied by operator")) << t.screen();
    t.type("/status");
    ASSERT_TRUE(t.wait_for("sandbox: ")) << t.screen();
    EXPECT_NE(t.screen().find("approval: ask\n"), std::string::npos) << t.screen();
}
