// The Telegram gateway against a loopback fake of the Bot API: allowlist,
// plugin commands, command scripts, chunked replies, offsets, typing, stop.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "fixtures/http_server.hpp"
#include "fixtures/recorders.hpp"
#include "fixtures/testenv.hpp"
#include "gateways/telegram.hpp"
#include "gateways/telegram_chunk.hpp"
#include "gateways/telegram_request.hpp"
#include "platform/curl.hpp"
#include "libmcp.h"
#include "platform/fd.hpp"
#include "platform/json.hpp"
#include "platform/owned_buf.hpp"
#include "platform/owner.hpp"
#include "tarnwick.h"

using twtest::HttpReply;
using twtest::HttpRequest;

namespace {

// The fake sees this token inside the request path, and one test searches curl's argument list for
// its digits "123456". A change to those digits has to be made in that search as well, or the test
// would pass without checking anything.
constexpr const char *token = "123456:AA-bb_cc";

// Builds one update object without array brackets, so a batch joins several with commas. The text
// is pasted in unescaped: a quote, a backslash or a raw line feed in it would make the whole batch
// invalid JSON.
std::string update(long id, long chat, long from, const std::string &text) {
    return "{\"update_id\":" + std::to_string(id) + ",\"message\":{\"chat\":{\"id\":" + std::to_string(chat) +
           "},\"from\":{\"id\":" + std::to_string(from) + "},\"text\":\"" + text + "\"}}";
}

// A sent message as the fake received it.
struct Sent {
    long long chat;
    std::string text;
};

// The fake Bot API: hands out the scripted batches of updates, then asks the
// gateway to stop; records what was sent.
class TelegramTest : public ::testing::Test {
  protected:
    // Members are initialised in the order of their declaration, so the server and the temporary
    // folder already exist when the two guards take the server's URL and the folder's path from
    // them.
    TelegramTest()
        : api_env_("TARNWICK_TELEGRAM_API", api_.url("")),
          commands_env_("TARNWICK_COMMANDS_DIR", dir_.file("commands")) {
        mkdir(dir_.file("commands").c_str(), 0700);
        tw_mock_init(mock_.get());
        tw_mock_transport(&mock_transport_, mock_.get());
        // The agent talks to record_and_answer, with the fixture as its context, and that passes
        // the call on to the mock. A test that replaces this transport bypasses both the recorded
        // conversations and the queued replies.
        agent_.transport = tw_transport{record_and_answer, nullptr, this};
        opts_.steps = 4;
        // A poll wait of 0 shows up in the requests as "timeout=0", which the offset test compares
        // literally. The short retry and typing pauses keep failing polls and slow turns brief.
        limits_.poll_wait_s = 0;
        limits_.retry_ms = 10;
        limits_.typing_pause_ms = 20;
        agent_.registry = &registry_;
        agent_.opts = &opts_;
        api_.set_handler([this](const HttpRequest &r) { return answer(r); });
    }

    // The lock covers the whole answer, because the scripted batches, the recorded targets and the
    // sent messages are shared with the test's thread.
    HttpReply answer(const HttpRequest &r) {
        std::lock_guard<std::mutex> lock(mu_);
        // The method is the last path segment: "/bot", the token and "/getUpdates" give
        // "getUpdates". The full target is what gets stored below, since the offset stands in its
        // query.
        std::string method = r.path().substr(r.path().rfind('/') + 1);
        if (method == "getUpdates") {
            targets_.push_back(r.target);
            // With one batch the first poll returns it, and the second gets an empty result and
            // raises stop_. That extra poll is what lets tests see the offset that follows the
            // last batch.
            if (next_batch_ >= batches_.size()) {
                stop_ = true;
                return HttpReply::json("{\"ok\":true,\"result\":[]}");
            }
            return HttpReply::json("{\"ok\":true,\"result\":[" + batches_[next_batch_++] + "]}");
        }
        // Typing notices are counted apart and kept out of sent_, so the message counts in the
        // tests cover replies alone. Anything that is neither a poll nor a typing notice is
        // treated as a sent message.
        if (method == "sendChatAction") {
            ++typing_;
            return HttpReply::json("{\"ok\":true}");
        }
        tw::JsonTree body(mcp_parse(r.body.c_str()));
        // A body without a chat id is recorded as chat 0 and one without text as "?", so a
        // malformed request shows up as a failed comparison instead of a crash on a null string.
        sent_.push_back({static_cast<long long>(mcp_arg_num(body.get(), "chat_id", 0)),
                         mcp_arg_string(body.get(), "text") ? mcp_arg_string(body.get(), "text") : "?"});
        // The message is already in sent_ here, so the first one has index 1 and a refused one is
        // still recorded. The default of 0 never matches, because the list holds at least one
        // entry by now.
        bool refuse = refuse_send_ == sent_.size();
        return HttpReply::json(refuse ? "{\"ok\":false,\"description\":\"no\"}" : "{\"ok\":true}");
    }

    // Notes every request's conversation as "role: content" lines, then
    // lets the scripted transport answer.
    static int record_and_answer(void *self, const tw_conv *conv, tw_reply *reply, tw_buf *err) {
        auto &test = *static_cast<TelegramTest *>(self);
        // Role and content are copied into strings of their own, so the record of one turn stays
        // as it was when later turns extend or drop the conversation.
        std::vector<std::string> lines;
        for (size_t i = 0; i < conv->count; ++i)
            lines.push_back(std::string(conv->messages[i].role) + ": " + conv->messages[i].content);
        test.requests_seen_.push_back(std::move(lines));
        return test.mock_transport_.send(test.mock_transport_.ctx, conv, reply, err);
    }

    // Blocks until stop_ is set, which the fake does once the batches have run out. Replies must
    // therefore be queued on the mock, and batches filled in, before this call.
    int run(const char *allow, tw_host *host = nullptr) {
        return tw::telegram::run(&agent_, host, token, allow, err_.get(), stop_, limits_);
    }

    // Returns a copy made under the lock, so a test can index and compare the messages without
    // holding it.
    std::vector<Sent> sent() {
        std::lock_guard<std::mutex> lock(mu_);
        return sent_;
    }

    twtest::TempDir dir_;
    twtest::HttpServer api_;
    twtest::EnvGuard api_env_, commands_env_;
    tw_registry registry_{};
    tw_agent_opts opts_{};
    tw_agent agent_{};
    tw::Owner<tw_mock, tw_mock_free> mock_;
    tw_transport mock_transport_{};
    std::vector<std::vector<std::string>> requests_seen_; // written by the turns, which run in run()'s thread
    tw::telegram::Limits limits_;
    tw::OwnedBuf err_;
    // Atomic because it is set from other threads, by the fake's handler or a test's own stopper,
    // while the gateway is running on it.
    std::atomic<bool> stop_{false};

    std::mutex mu_;
    std::vector<std::string> batches_;
    size_t next_batch_ = 0;
    std::vector<std::string> targets_;
    std::vector<Sent> sent_;
    size_t refuse_send_ = 0; // 1-based index of a sendMessage to refuse
    // Atomic rather than covered by mu_, because slow_send reads it from inside a turn without
    // taking the lock.
    std::atomic<int> typing_{0};
};

TEST_F(TelegramTest, AnswersAllowedSendersAndIgnoresOthers) {
    // All three updates arrive in a single poll. The middle one comes from 33, who is not on the
    // list, so the two queued replies are enough and go to chats 501 and 503.
    batches_ = {update(7, 501, 11, "hello") + "," + update(8, 502, 33, "spam") + "," + update(9, 503, 22, "again")};
    tw_mock_push(mock_.get(), 200, "answer one");
    tw_mock_push(mock_.get(), 200, "answer two");
    testing::internal::CaptureStderr();
    EXPECT_EQ(run("11, 22"), 0);
    std::string log = testing::internal::GetCapturedStderr();

    auto messages = sent();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].chat, 501);
    EXPECT_EQ(messages[0].text, "one");
    EXPECT_EQ(messages[1].chat, 503);
    EXPECT_EQ(messages[1].text, "two");
    EXPECT_NE(log.find("tarnwick: gateway listening (allow: 11, 22)\n"), std::string::npos);
    EXPECT_NE(log.find("tarnwick: ignoring message from 33\n"), std::string::npos);
    EXPECT_NE(log.find("tarnwick: gateway stopped\n"), std::string::npos);
    ASSERT_EQ(targets_.size(), 2u);
    EXPECT_EQ(targets_[0], std::string("/bot") + token + "/getUpdates?timeout=0&offset=0");
    // The next offset is the highest update id plus one, 9 + 1 = 10. The ignored update 8 is
    // covered as well, so it is not delivered a second time.
    EXPECT_EQ(targets_[1], std::string("/bot") + token + "/getUpdates?timeout=0&offset=10");
}

TEST_F(TelegramTest, NobodyIsAllowedWithoutAnAllowlist) {
    batches_ = {update(1, 5, 11, "hi")};
    testing::internal::CaptureStderr();
    run("");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(sent().empty());
    EXPECT_NE(log.find("(allow: nobody)"), std::string::npos);
    EXPECT_NE(log.find("ignoring message from 11"), std::string::npos);
    EXPECT_EQ(mock_->sends, 0u);
}

TEST_F(TelegramTest, UpdatesWithoutTextAreAcknowledged) {
    // no text; then a chat id no 64-bit integer holds, which counts as none
    batches_ = {"{\"update_id\":99,\"message\":{\"chat\":{\"id\":1e400},\"from\":{\"id\":11},\"text\":\"x\"}},"
                "{\"update_id\":100,\"message\":{\"chat\":{\"id\":5},\"from\":{\"id\":11}}}"};
    run("11");
    EXPECT_TRUE(sent().empty());
    ASSERT_EQ(targets_.size(), 2u);
    // Both updates are unusable, yet the offset moves past them to 100 + 1 = 101. If it stayed
    // behind, the same updates would be fetched again on the next poll.
    EXPECT_NE(targets_[1].find("offset=101"), std::string::npos);
}

int ping(tw_host *, const char *args, tw_buf *out, void *) { return tw_buf_printf(out, "pong %s", args); }
int quiet(tw_host *, const char *, tw_buf *, void *) { return 0; }

TEST_F(TelegramTest, PluginCommandsAnswerWithoutAnAgentTurn) {
    tw_host *host = tw_host_new(&registry_, nullptr, nullptr);
    ASSERT_NE(host, nullptr);
    tw_host_add_command(host, "ping", ping, nullptr);
    tw_host_add_command(host, "quiet", quiet, nullptr);
    // The two blanks after "/ping" are deliberate input: the command receives "a b", without a
    // leading blank, and so answers "pong a b".
    batches_ = {update(1, 5, 11, "/ping  a b") + "," + update(2, 5, 11, "/quiet")};
    run("11", host);
    // The host was built on registry_, so it is freed here while that fixture member is still
    // alive, and after run() has finished using it.
    tw_host_free(host);

    auto messages = sent();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].text, "pong a b");
    // The command succeeds but writes nothing. The gateway then sends this placeholder in place of
    // an empty message.
    EXPECT_EQ(messages[1].text, "(leer)");
    EXPECT_EQ(mock_->sends, 0u);
    EXPECT_EQ(typing_, 0);
}

TEST_F(TelegramTest, CommandScriptOutputBecomesThePrompt) {
    twtest::write_file(dir_.file("commands/hello"), "#!/bin/sh\necho \"hi $1\"\n", 0755);
    batches_ = {update(1, 5, 11, "/hello world")};
    tw_mock_push(mock_.get(), 200, "answer ok");
    run("11");
    // The script's output is put below a heading and sent as a user message. "world" reached the
    // script as $1, and the first of the two closing line feeds comes from its echo.
    EXPECT_EQ(std::string(mock_->last.data), "user Ausgabe von /hello world:\n\nhi world\n\n");
}

TEST_F(TelegramTest, OtherSlashTextsGoToTheAgentAsTyped) {
    // These are two batches, so they take two polls. Neither text names a plugin command or a
    // script, and both go to chat 5, so the second turn also carries the first question and its
    // answer.
    batches_ = {update(1, 5, 11, "/nope x"), update(2, 5, 11, "/")};
    tw_mock_push(mock_.get(), 200, "answer a");
    tw_mock_push(mock_.get(), 200, "answer b");
    run("11");
    ASSERT_EQ(requests_seen_.size(), 2u);
    EXPECT_EQ(requests_seen_[1], (std::vector<std::string>{"user: /nope x", "assistant: a", "user: /"}));
}

TEST_F(TelegramTest, EachChatHasItsOwnConversation) {
    tw_conv seed{};
    tw_conv_push(&seed, "system", nullptr, "be brief");
    agent_.conv = &seed;
    batches_ = {update(1, 501, 11, "my pin is 1234") + "," + update(2, 502, 22, "hello"),
                update(3, 501, 11, "what is my pin") + "," + update(4, 501, 11, "/new") + "," +
                    update(5, 501, 11, "again")};
    // Four replies serve five updates, because "/new" is answered by the gateway itself and takes
    // none from the queue.
    for (const char *line : {"answer noted", "answer hi", "answer 1234", "answer fresh"})
        tw_mock_push(mock_.get(), 200, line);
    run("11, 22");

    using Lines = std::vector<std::string>;
    ASSERT_EQ(requests_seen_.size(), 4u);
    EXPECT_EQ(requests_seen_[0], (Lines{"system: be brief", "user: my pin is 1234"}));
    EXPECT_EQ(requests_seen_[1], (Lines{"system: be brief", "user: hello"})) << "nothing of chat 501";
    EXPECT_EQ(requests_seen_[2],
              (Lines{"system: be brief", "user: my pin is 1234", "assistant: noted", "user: what is my pin"}));
    EXPECT_EQ(requests_seen_[3], (Lines{"system: be brief", "user: again"})) << "/new forgot chat 501";
    auto messages = sent();
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[3].chat, 501);
    EXPECT_EQ(messages[3].text, "Neues Gespräch begonnen.");
    EXPECT_EQ(seed.count, 1u) << "the caller's conversation only seeds the chats";
    tw_conv_free(&seed);
}

TEST_F(TelegramTest, TheBudgetHoldsPerChat) {
    opts_.max_bytes = 200;
    // The first text alone has 300 bytes against a budget of 200. Its turn fails without using a
    // queued reply, so "answer fine" goes to chat 502 and "answer fine again" to chat 501 after
    // its "/new".
    batches_ = {update(1, 501, 11, std::string(300, 'x')) + "," + update(2, 502, 22, "short") + "," +
                update(3, 501, 11, "/new") + "," + update(4, 501, 11, "short too")};
    tw_mock_push(mock_.get(), 200, "answer fine");
    tw_mock_push(mock_.get(), 200, "answer fine again");
    run("11, 22");

    auto messages = sent();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_NE(messages[0].text.find("conversation budget exceeded"), std::string::npos) << messages[0].text;
    EXPECT_EQ(messages[1].text, "fine") << "one chat over its budget leaves the others alone";
    EXPECT_EQ(messages[3].text, "fine again") << "/new brings a chat back under its budget";
}

TEST_F(TelegramTest, TheLeastRecentlyUsedChatIsDroppedBeyondTheLimit) {
    limits_.chats_kept = 2;
    // With two chats kept, the order of use is 1, 2, 1, 3, 1, 2. When chat 3 arrives, chat 2 is
    // the one unused for longest and goes; chat 1 lives on, and chat 2 has to start afresh.
    batches_ = {update(1, 1, 11, "one") + "," + update(2, 2, 11, "two") + "," + update(3, 1, 11, "one again") + "," +
                update(4, 3, 11, "three") + "," + update(5, 1, 11, "one more") + "," + update(6, 2, 11, "two again")};
    for (int i = 0; i < 6; ++i) tw_mock_push(mock_.get(), 200, "answer ok");
    run("11");

    ASSERT_EQ(requests_seen_.size(), 6u);
    EXPECT_EQ(requests_seen_[2].size(), 3u) << "chat 1 was kept";
    // Five lines are three questions from chat 1 with the two answers between them, so its history
    // survived the arrival of chat 3.
    EXPECT_EQ(requests_seen_[4].size(), 5u) << "chat 1 was used more recently than chat 2";
    EXPECT_EQ(requests_seen_[5], std::vector<std::string>{"user: two again"}) << "chat 2 was dropped for chat 3";
}

TEST_F(TelegramTest, LongAnswersGoInChunksAndARefusalIsReportedNotFatal) {
    // After the "answer " prefix of the mock's script, 7002 bytes remain. At 3500 bytes a chunk
    // that makes 3500, 3500 and 2, so two such answers take six messages.
    std::string answer = "answer " + std::string(3500, 'a') + std::string(3500, 'b') + "cc";
    batches_ = {update(1, 5, 11, "long"), update(2, 5, 11, "long")};
    tw_mock_push(mock_.get(), 200, answer.c_str());
    tw_mock_push(mock_.get(), 200, answer.c_str());
    refuse_send_ = 5; // the second chunk of the second answer
    testing::internal::CaptureStderr();
    run("11");
    std::string log = testing::internal::GetCapturedStderr();

    auto messages = sent();
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[0].text, std::string(3500, 'a'));
    EXPECT_EQ(messages[1].text, std::string(3500, 'b'));
    EXPECT_EQ(messages[2].text, "cc");
    EXPECT_EQ(messages[3].text, std::string(3500, 'a'));
    EXPECT_EQ(messages[5].text, "cc") << "the chunk after a refused one is still sent";
    EXPECT_NE(log.find("tarnwick: telegram: sendMessage refused: {\"ok\":false,\"description\":\"no\"}\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(err_->len, 0u) << "the error buffer is cleared after each message";
}

TEST_F(TelegramTest, ChunksEndOnCharacterBoundaries) {
    std::string euros;
    for (int i = 0; i < 1500; ++i) euros += "\xe2\x82\xac"; // 4500 bytes of three-byte characters
    batches_ = {update(1, 5, 11, "euros")};
    tw_mock_push(mock_.get(), 200, ("answer " + euros).c_str());
    run("11");

    auto messages = sent();
    ASSERT_EQ(messages.size(), 2u);
    // 3500 is no multiple of three: 1166 whole characters fill 3498 bytes, and the next would end
    // at 3501. The other 1002 bytes make the second message.
    EXPECT_EQ(messages[0].text.size(), 3498u);
    EXPECT_EQ(messages[0].text + messages[1].text, euros);
}

TEST(TelegramChunk, CutsAtTheLimitUnlessACharacterWouldBreak) {
    const std::string a(3498, 'a');
    const std::string smiley = "\xf0\x9f\x98\x80";
    // The limit is 3500 bytes. A cut there stands if it splits no character, which is why ASCII
    // text ignores its line break. Otherwise a line break in the second half is preferred, giving
    // 2001, while one at 101 is passed over and the cut moves back to the character's start, 3498.
    // Bytes with no character start to go back to are cut at 3500.
    struct Case {
        const char *name;
        std::string text;
        std::size_t length;
    } cases[] = {
        {"empty", "", 0},
        {"short", "hello", 5},
        {"ASCII at the limit", std::string(7002, 'x'), 3500},
        {"ASCII keeps its size despite a line break", std::string(3000, 'x') + "\n" + std::string(900, 'x'), 3500},
        {"two-byte character across the limit", a + "a\xc3\xa9" + "tail", 3499},
        {"four-byte character across the limit", a + smiley + "tail", 3498},
        {"character that ends at the limit", a + "\xc3\xa9" + "tail", 3500},
        {"line break in the second half", std::string(2000, 'x') + "\n" + std::string(1498, 'x') + smiley, 2001},
        {"line break too early to use", std::string(100, 'x') + "\n" + std::string(3397, 'x') + smiley, 3498},
        {"bytes that are not UTF-8", std::string(3504, '\x80'), 3500},
    };
    for (const auto &c : cases) EXPECT_EQ(tw::telegram::chunk_length(c.text), c.length) << c.name;
}

TEST_F(TelegramTest, AgentFailuresAreSentAsText) {
    batches_ = {update(1, 5, 11, "hi")};
    run("11"); // nothing queued: the scripted transport fails
    auto messages = sent();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].text.find("mock: no queued reply left"), std::string::npos);
}

// A transport that answers only once the chat has shown typing twice, as
// during a slow turn.
int slow_send(void *typing, const tw_conv *, tw_reply *reply, tw_buf *) {
    twtest::eventually([typing] { return *static_cast<std::atomic<int> *>(typing) >= 2; });
    reply->status = 200;
    reply->text = strdup("done");
    return 0;
}

TEST_F(TelegramTest, TypingIsShownWhileASlowTurnRuns) {
    // The context is the typing counter itself, raised by the fake while slow_send waits on it. A
    // gateway that showed typing just once, or not until the turn was over, would not reach two in
    // time.
    agent_.transport = tw_transport{slow_send, nullptr, &typing_};
    batches_ = {update(1, 5, 11, "slow")};
    run("11");
    EXPECT_GE(typing_, 2);
    auto messages = sent();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "done");
    for (const auto &r : api_.requests()) {
        if (r.path().find("sendChatAction") != std::string::npos) {
            EXPECT_EQ(r.body, "{\"chat_id\":5,\"action\":\"typing\"}");
        }
    }
}

TEST(TelegramAllowlist, EntriesAreSplitAtCommasAndSpaces) {
    // An entry has to match as a whole, so "1122" does not admit 11. Empty entries between commas
    // are skipped, a null list admits nobody just like an empty one, and the entry "0" does not
    // admit sender 0.
    struct Case {
        const char *allow;
        long long sender;
        bool allowed;
    } cases[] = {
        {"11, 22", 11, true},     {"11, 22", 22, true},  {"11,22", 33, false}, {"11 22", 22, true},
        {"", 11, false},          {nullptr, 11, false},  {"0", 0, false},      {"-100123", -100123, true},
        {"1122", 11, false},      {",,11,,", 11, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tw::telegram::allowed(c.allow, c.sender), c.allowed)
            << (c.allow ? c.allow : "(null)") << " / " << c.sender;
}

TEST(TelegramRequest, UrlConfigQuotesEveryCharacter) {
    // In a curl config file a double quote ends the value and a line feed ends the line. Left
    // unescaped, the rest of such a URL would be read as something else than part of it.
    struct Case {
        const char *url;
        const char *line;
    } cases[] = {
        {"http://h/bot1:a", "url = \"http://h/bot1:a\"\n"},
        {"a\"b", "url = \"a\\\"b\"\n"},
        {"a\\b", "url = \"a\\\\b\"\n"},
        {"a\nb\tc\r", "url = \"a\\nb\\tc\\r\"\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(tw::curl_url_config(c.url), c.line) << c.url;
}

TEST_F(TelegramTest, TheTokenNeverStandsOnCurlsCommandLine) {
    // A curl first on PATH records every argument list.
    twtest::Recorders recorders(dir_.path());
    ASSERT_TRUE(recorders.add_curl());
    twtest::EnvGuard path("PATH", recorders.path());
    batches_ = {update(1, 5, 11, "hi")};
    tw_mock_push(mock_.get(), 200, "answer fine");
    run("11");

    ASSERT_EQ(sent().size(), 1u);
    std::string argv;
    for (const twtest::Record &r : recorders.records("curl")) argv += r.args_text();
    // Proves that the recorder saw curl run with a config option. Without this, the search for the
    // token below would also succeed on an empty record.
    EXPECT_NE(argv.find("-K"), std::string::npos);
    EXPECT_EQ(argv.find("123456"), std::string::npos) << argv;
}

// Standard error into a file while the object lives; unlike gtest's
// capture, the file can be read meanwhile.
class StderrToFile {
  public:
    // The duplicate keeps the original standard error open for the destructor. Flushing before the
    // switch sends text buffered earlier to its old destination rather than into the file.
    explicit StderrToFile(const std::string &path) : saved_(::dup(STDERR_FILENO)) {
        std::fflush(stderr);
        // This descriptor closes when the constructor ends, but the copy made by dup2 stays open.
        // That copy does not inherit O_CLOEXEC, so child processes write into the file too.
        tw::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ::dup2(file.get(), STDERR_FILENO);
    }
    ~StderrToFile() {
        // Flushed before the original is put back, so the last buffered lines still land in the
        // file.
        std::fflush(stderr);
        ::dup2(saved_.get(), STDERR_FILENO);
    }
    StderrToFile(const StderrToFile &) = delete;
    StderrToFile &operator=(const StderrToFile &) = delete;

  private:
    tw::Fd saved_;
};

TEST_F(TelegramTest, CurlFailuresAreReportedAndRetried) {
    twtest::EnvGuard path("PATH", dir_.path()); // no curl at all
    const std::string failure = "tarnwick: telegram: curl failed (127)\n";
    const std::string status = dir_.file("stderr");
    {
        StderrToFile capture(status);
        // The gateway is stopped once it reported the failure of a retried poll.
        std::thread stopper([&] {
            twtest::eventually([&] {
                std::string log = twtest::read_file(status);
                std::size_t first = log.find(failure);
                return first != std::string::npos && log.find(failure, first + 1) != std::string::npos;
            });
            // Set whether or not the wait succeeded; otherwise run() would not return and the test
            // would hang instead of failing.
            stop_ = true;
        });
        run("11");
        // The thread uses local variables by reference, and destroying a thread that was not
        // joined ends the process, so the join has to come before the end of this block.
        stopper.join();
    }
    std::string log = twtest::read_file(status);
    EXPECT_NE(log.find(failure), std::string::npos) << log;
}

TEST_F(TelegramTest, SigtermStopsTheGateway) {
    std::string log = dir_.file("stderr");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child has its own copy of stop_, so the flag the fake raises in the parent does not
    // reach it, and the signal is what ends this gateway. _exit skips the destructors of the
    // copied fixture, and as it does not flush stdio either, the log is flushed first.
    if (child == 0) {
        freopen(log.c_str(), "w", stderr);
        tw_buf err{};
        int rc = tw_telegram_run(&agent_, nullptr, token, "11", &err);
        std::fflush(stderr);
        _exit(rc == 0 ? 0 : 1);
    }
    // The first request shows that the gateway is up. A signal sent right after the fork could
    // arrive before the gateway is ready for it and simply kill the child.
    ASSERT_TRUE(api_.wait_requests(1, 10000));
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(twtest::read_file(log).find("tarnwick: gateway stopped\n"), std::string::npos);
}

TEST(TelegramToken, FileFirstThenEnvironment) {
    twtest::TempDir dir;
    twtest::write_file(dir.file("token"), "abc:def\r\nsecond\n");
    twtest::write_file(dir.file("empty"), "");
    twtest::write_file(dir.file("blank"), "\n");
    // An existing file decides alone, even when it is empty or its first line is blank; the
    // environment counts when the file is missing. The first line ends before "\r\n", so "abc:def"
    // comes back without the carriage return.
    struct Case {
        const char *name;
        std::string path;
        const char *env;
        int result;
        const char *token;
    } cases[] = {
        {"file", dir.file("token"), "env", 0, "abc:def"},
        {"empty file ignores env", dir.file("empty"), "env", -1, ""},
        {"blank line", dir.file("blank"), "env", -1, ""},
        {"missing file uses env", dir.file("missing"), "envtoken", 0, "envtoken"},
        {"neither", dir.file("missing"), nullptr, -1, ""},
    };
    for (const auto &c : cases) {
        twtest::EnvGuard env("TARNWICK_TELEGRAM_TOKEN", c.env ? std::optional<std::string>(c.env) : std::nullopt);
        char buf[64] = "";
        EXPECT_EQ(tw_telegram_token(buf, sizeof buf, c.path.c_str()), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_STREQ(buf, c.token) << c.name;
        }
    }
    char small[4];
    twtest::EnvGuard env("TARNWICK_TELEGRAM_TOKEN", "abcdefgh");
    // With a null path the environment is used. Four bytes hold three characters and the
    // terminator, so "abcdefgh" is cut to "abc" and the call still reports success.
    EXPECT_EQ(tw_telegram_token(small, sizeof small, nullptr), 0);
    EXPECT_STREQ(small, "abc");
}

} // namespace
