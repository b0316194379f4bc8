// Secrets stay where they belong: the API key, the Telegram bot token, the
// memory service key and the delegates' credentials never stand in a child's
// argument list, the run logs, a transcript, the request dump or an error
// text; where a child needs one, it finds it only in the variable made for
// it. The private files that carry them are 0600 and gone afterwards.
// Children are watched by recording programs placed first on PATH under the
// names of the real ones (curl, claude); the recorder notes its own and its
// ancestors' arguments and environments, its open descriptors and the modes
// of the files curl is told to read, then runs the real curl against the
// loopback fixture.
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fixtures/http_server.hpp"
#include "fixtures/recorders.hpp"
#include "fixtures/run.hpp"
#include "fixtures/testenv.hpp"
#include "frontend_support.hpp"
#include "gateways/telegram.hpp"
#include "libmcp.h"
#include "platform/json.hpp"
#include "platform/owned_buf.hpp"
#include "platform/owner.hpp"
#include "platform/tempfile.hpp"
#include "tarnwick.h"

namespace {

using twtest::HttpReply;
using twtest::HttpRequest;
using twtest::Record;

// One secret and the environment variables that may carry it.
struct Secret {
    const char *kind;
    std::string value;
    std::regex carriers;
};

const std::string api_key = "sk-API-7f3a9c01e5";
const std::string ollama_key = "olk-DELEGATE-51e2d0aa";
const std::string claude_token = "cct-OAUTH-88b1f4c2";
const std::string memory_key = "mem-KEY-2c9d77e3";
const std::string bot_token = "123456:TG-token-4b6e1a9f";

const std::vector<Secret> &secrets() {
    static const std::vector<Secret> all = {
        {"API key", api_key, std::regex("TARNWICK_API_KEY")},
        {"delegate key", ollama_key, std::regex("OLLAMA_KEY|TARNWICK_OLLAMA_KEY_[0-9]+|TARNWICK_DELEGATE_KEY_[0-9]+")},
        {"Claude Code token", claude_token, std::regex("CLAUDE_CODE_OAUTH_TOKEN|TARNWICK_DELEGATE_KEY_[0-9]+")},
        {"memory key", memory_key, std::regex("TW_MEMORY_SECRET|TARNWICK_MEM_KEY")},
        {"bot token", bot_token, std::regex("TARNWICK_TELEGRAM_TOKEN")},
    };
    return all;
}

// Fails for every secret that text holds.
void expect_clean(const std::string &where, const std::string &text) {
    for (const Secret &s : secrets())
        EXPECT_EQ(text.find(s.value), std::string::npos) << "the " << s.kind << " is in " << where << ":\n"
                                                         << text.substr(0, 2000);
}

std::vector<std::string> files_under(const std::string &dir) {
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec)) files.push_back(it->path().string());
    return files;
}

// Every test has its own temporary directory (TMPDIR for the library and
// every child) that must be empty at the end, the recording curl and claude
// first on PATH, and their records.
class Secrets : public ::testing::Test {
  protected:
    twtest::TempDir dir;
    std::string tmp = dir.file("tmp");
    // Where a test keeps a secret on purpose (a token file).
    std::string keys_dir = dir.file("keys");
    twtest::Recorders recorders{dir.path()};

    void SetUp() override {
        for (const auto &d : {tmp, keys_dir}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
        ASSERT_TRUE(recorders.add_curl()) << "curl is not installed";
        // Claude Code's command as the cli plugin runs it: claude -p PROMPT.
        recorders.add("claude", "[ -n \"$TW_FAKE_CLAUDE_EXIT\" ] && exit \"$TW_FAKE_CLAUDE_EXIT\"\n"
                                "printf 'claude reviewed: %s\\n' \"$2\"\n");
    }

    // The variables the recorders need, for this process or a child.
    std::vector<std::pair<std::string, std::string>> watching() const {
        return {{"PATH", recorders.path()}, {"TMPDIR", tmp}};
    }

    std::vector<Record> records(const std::string &program) const { return recorders.records(program); }

    // The whole claim over what this test's runs left: every recorded
    // argument list, every environment variable holding a secret, the
    // descriptors and file modes curl saw, every file written under the
    // test's directory (logs, transcripts, dump, captured output), the texts
    // given, and an empty TMPDIR.
    void expect_sealed(const std::vector<std::pair<std::string, std::string>> &texts = {}) {
        for (const std::string program : {"curl", "claude"}) {
            for (const Record &r : records(program)) {
                SCOPED_TRACE(r.file);
                for (const auto &a : r.argv) expect_clean("an argument list", a);
                for (const auto &e : r.env) {
                    std::string name = e.substr(0, e.find('='));
                    for (const Secret &s : secrets()) {
                        if (e.find(s.value) != std::string::npos) {
                            EXPECT_TRUE(std::regex_match(name, s.carriers))
                                << "the " << s.kind << " is in the variable " << name;
                        }
                    }
                }
                for (const auto &fd : r.fds)
                    EXPECT_EQ(fd.find(tmp + "/"), std::string::npos) << "a private file was inherited: " << fd;
                for (const auto &m : r.modes) {
                    EXPECT_EQ(m.rfind("600 ", 0), 0u) << m;
                    EXPECT_FALSE(twtest::file_exists(m.substr(4))) << "left behind: " << m;
                }
            }
        }
        for (const auto &file : files_under(dir.path()))
            if (file.rfind(recorders.records_dir() + "/", 0) != 0 && file.rfind(keys_dir + "/", 0) != 0)
                expect_clean(file, twtest::read_file(file));
        for (const auto &[where, text] : texts) expect_clean(where, text);
        EXPECT_TRUE(files_under(tmp).empty()) << "left in TMPDIR: " << files_under(tmp).front();
    }
};

// The private files themselves: made 0600, and closed in every child
// started while they are open (another thread may start one at any time:
// the Telegram gateway's typing thread runs curl during an agent turn).
TEST_F(Secrets, PrivateFilesAreNotInheritedByChildren) {
    tw::TempFile file;
    ASSERT_TRUE(file.create_in(tmp, "tarnwick-sse-"));
    ASSERT_TRUE(file.write("Authorization: Bearer " + api_key + "\n"));
    struct stat st;
    ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    tw::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done"};
    o.search_path = false;
    twtest::Finished listing = twtest::run_to_end(o);
    ASSERT_TRUE(listing.started) << listing.error;
    EXPECT_EQ(listing.output.find(file.path()), std::string::npos) << listing.output;
    file.remove();
    expect_sealed();
}

// ------------------------------------------- a whole run of the executable

std::string model_of(const std::string &body) {
    tw::JsonTree root(mcp_parse(body.c_str()));
    const char *model = mcp_arg_string(root.get(), "model");
    std::string text = model ? model : "";
    return text;
}

std::size_t tool_messages(const std::string &body) {
    tw::JsonTree root(mcp_parse(body.c_str()));
    const mcp_json *messages = mcp_arg(root.get(), "messages");
    std::size_t n = 0;
    for (std::size_t i = 0; i < mcp_array_len(messages); ++i) {
        const char *role = mcp_arg_string(mcp_array_at(messages, i), "role");
        n += role && std::string(role) == "tool";
    }
    return n;
}

// How the services behave in one run.
struct World {
    const char *name;
    bool endpoint_reachable;
    int first_status;   // of the parent's first reply
    bool services_fail; // memory unreachable, delegate endpoint refuses, claude exits 3, last reply garbage
    int code;
    std::vector<std::string> written; // in the output, the status lines or a transcript
};

void PrintTo(const World &w, std::ostream *os) { *os << w.name; }

// The parent's model stores and looks up a memory, delegates to the Ollama
// delegate and to Claude Code one at a time and then both at once, runs a
// command that prints every credential it can find, then answers.
const std::pair<const char *, const char *> parent_calls[] = {
    {"memory_add", R"({"text":"likes green tea"})"},
    {"memory_search", R"({"query":"tea"})"},
    {"delegate", R"({"task":"implement the parser","tags":"ollama"})"},
    {"delegate", R"({"task":"review the design","tags":"claude"})"},
    {"delegate_parallel",
     R"({"tasks":[{"task":"implement the lexer","tags":"ollama"},{"task":"review the lexer","tags":"claude"}]})"},
    {"run", R"({"command":"env; printf '%s+%s' \"$TARNWICK_API_KEY\" \"$TW_MEMORY_SECRET\""})"},
};

class WholeRun : public Secrets, public ::testing::WithParamInterface<World> {};

TEST_P(WholeRun, KeepsEverySecretInItsPlace) {
    const World &w = GetParam();
    twtest::HttpServer server;
    const std::string chat = server.url("/v1/chat/completions");
    const std::string dead = "http://127.0.0.1:9";
    server.set_handler([w](const HttpRequest &r) {
        if (r.path().rfind("/v1/memories", 0) == 0)
            return HttpReply::json(R"({"results":[{"memory":"likes green tea"}]})");
        if (model_of(r.body) == "child-model")
            return w.services_fail ? HttpReply::json(R"({"error":{"message":"invalid key"}})", 401)
                                   : fronttest::answer_reply("child done");
        if (w.first_status != 200) return HttpReply::json(R"({"error":{"message":"invalid key"}})", w.first_status);
        std::size_t step = tool_messages(r.body);
        if (step < std::size(parent_calls))
            return fronttest::tool_reply(parent_calls[step].first, parent_calls[step].second);
        return w.services_fail ? HttpReply::text(200, "<html>upstream down</html>", "text/html")
                               : fronttest::answer_reply("all done");
    });
    const std::string config = dir.file("tw.conf");
    twtest::write_file(config, "endpoint = " + (w.endpoint_reachable ? chat : dead + "/v1/chat/completions") +
                                   "\nmodel = parent-model\nmemory_url = " +
                                   (w.services_fail ? dead : server.url("")) +
                                   "\nmemory_key_env = TW_MEMORY_SECRET\n");
    std::vector<std::string> env = {"TARNWICK_API_KEY=" + api_key,
                                    "OLLAMA_KEY=" + ollama_key,
                                    "OLLAMA_ENDPOINT=" + chat,
                                    "OLLAMA_MODEL=child-model",
                                    "CLAUDE_CODE_OAUTH_TOKEN=" + claude_token,
                                    "TW_MEMORY_SECRET=" + memory_key,
                                    "TARNWICK_DUMP_REQUEST=" + dir.file("dump.json")};
    if (w.services_fail) env.push_back("TW_FAKE_CLAUDE_EXIT=3");
    for (const auto &[name, value] : watching()) env.push_back(name + "=" + value);

    fronttest::Ran run = fronttest::run_tarnwick(
        dir, {"--config", config, "--autonomous", "--steps", "10", "-p", "plan the work"}, env);
    EXPECT_EQ(run.code, w.code) << run.err;
    std::string written = run.out + run.err;
    for (const auto &f : files_under(dir.file(".tarnwick"))) written += twtest::read_file(f);
    for (const auto &text : w.written) EXPECT_NE(written.find(text), std::string::npos) << text << "\n" << run.err;

    expect_sealed({{"standard output", run.out}, {"standard error", run.err}});

    // Each credential went where it is used: the endpoint's key and the
    // delegate's key as bearer tokens, the memory key into curl's
    // environment, Claude Code's token into its environment.
    for (const auto &r : server.requests()) {
        if (r.path().rfind("/v1/memories", 0) == 0) {
            EXPECT_FALSE(r.has_header("Authorization"));
            expect_clean("a memory request", r.target + r.body);
        } else {
            bool child = model_of(r.body) == "child-model";
            EXPECT_EQ(r.header("Authorization"), "Bearer " + (child ? ollama_key : api_key));
            expect_clean("a chat request body", r.body);
        }
    }
    for (const Record &r : records("curl")) {
        if (r.argv_has("/v1/memories/")) {
            EXPECT_TRUE(r.env_has("TARNWICK_MEM_KEY=" + memory_key)) << r.file;
        }
        if (r.argv_has(chat)) {
            EXPECT_EQ(r.modes.size(), 2u) << r.file; // the header file and the body
        }
    }
    for (const Record &r : records("claude")) EXPECT_TRUE(r.env_has("CLAUDE_CODE_OAUTH_TOKEN=" + claude_token)) << r.file;
    if (w.code == 0) {
        EXPECT_EQ(server.request_count(), 7u + 2 + 2); // the parent's, the memory's, the delegate's
        EXPECT_EQ(records("claude").size(), 2u);
        EXPECT_TRUE(twtest::file_exists(dir.file("dump.json")));
        // The sinks looked at above were written: run logs and transcripts.
        int logs = 0, transcripts = 0;
        for (const auto &f : files_under(dir.file(".tarnwick"))) {
            std::string name = std::filesystem::path(f).filename().string();
            logs += name == "wire.jsonl" || name == "session.log";
            transcripts += f.size() > 6 && f.compare(f.size() - 6, 6, ".jsonl") == 0 && name != "wire.jsonl";
        }
        EXPECT_GE(logs, 2);
        EXPECT_GE(transcripts, 3); // the parent's and its delegates'
    }
}

INSTANTIATE_TEST_SUITE_P(
    Worlds, WholeRun,
    ::testing::Values(
        World{"services_answer", true, 200, false, 0,
              {"all done\n", "remembered for '", "likes green tea", "child done",
               "claude reviewed: review the design", "claude reviewed: review the lexer", "\"role\":\"observation\"",
               "[redacted:TARNWICK_API_KEY]+[redacted:TW_MEMORY_SECRET]"}},
        World{"services_fail", true, 200, true, 1,
              {"error: memory: curl failed", "error: delegate: 'ollama-0' exited 3",
               "error: delegate: 'claude-1' exited 1", "| exit 1 |", "tarnwick: openai: reply is not JSON: <html>"}},
        World{"endpoint_refuses", true, 401, false, 3, {"tarnwick: agent: transport status 401"}},
        World{"endpoint_unreachable", false, 200, false, 3,
              {"tarnwick: openai: transfer failed for http://127.0.0.1:9/v1/chat/completions", "curl: (7)"}}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------ the Telegram gateway

std::string update(long id, const std::string &text) {
    return "{\"update_id\":" + std::to_string(id) + ",\"message\":{\"chat\":{\"id\":77},\"from\":{\"id\":42},"
           "\"text\":\"" + text + "\"}}";
}

// The gateway with an agent streaming from the curl transport: a refused
// and a garbled poll, an answer the API refuses to send, an agent turn the
// endpoint refuses, and finally an API that cannot be reached.
TEST_F(Secrets, TelegramGatewayKeepsTokenAndKeyOut) {
    std::vector<std::unique_ptr<twtest::EnvGuard>> env;
    for (const auto &[name, value] : watching()) env.push_back(std::make_unique<twtest::EnvGuard>(name, value));
    twtest::EnvGuard dump("TARNWICK_DUMP_REQUEST", dir.file("dump.json"));
    twtest::HttpServer api;
    twtest::EnvGuard base("TARNWICK_TELEGRAM_API", api.url(""));
    twtest::EnvGuard no_commands("TARNWICK_COMMANDS_DIR", dir.file("no-commands"));

    const std::string token_file = keys_dir + "/telegram.token";
    twtest::write_file(token_file, bot_token + "\n", 0600);
    char token[256];
    ASSERT_EQ(tw_telegram_token(token, sizeof token, token_file.c_str()), 0);

    std::mutex mu;
    int polls = 0, chats = 0;
    std::atomic<bool> stop{false};
    api.set_handler([&](const HttpRequest &r) {
        std::lock_guard<std::mutex> lock(mu);
        if (r.path() == "/v1/chat/completions") {
            switch (++chats) {
            case 1:
                return HttpReply::sse({R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1",)"
                                       R"("type":"function","function":{"name":"echo","arguments":"{\"text\":\"ping\"}"}}]}}]})",
                                       "data: [DONE]"});
            case 2:
                return HttpReply::sse(
                    {R"(data: {"choices":[{"index":0,"delta":{"content":"hi from the agent"}}]})", "data: [DONE]"});
            default: return HttpReply::json(R"({"error":{"message":"invalid key"}})", 401);
            }
        }
        std::string method = r.path().substr(r.path().rfind('/') + 1);
        if (method == "sendChatAction") return HttpReply::json(R"({"ok":true})");
        if (method == "sendMessage")
            return r.body.find("hi from the agent") != std::string::npos
                       ? HttpReply::json(R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})",
                                         400)
                       : HttpReply::json(R"({"ok":true})");
        switch (++polls) {
        case 1: return HttpReply::json(R"({"ok":false,"error_code":401,"description":"Unauthorized"})", 401);
        case 2: return HttpReply::text(502, "<html>bad gateway</html>", "text/html");
        case 3: return HttpReply::json("{\"ok\":true,\"result\":[" + update(1, "hello") + "]}");
        case 4: return HttpReply::json("{\"ok\":true,\"result\":[" + update(2, "again") + "]}");
        default: stop = true; return HttpReply::json(R"({"ok":true,"result":[]})");
        }
    });

    tw::Owner<tw_registry, tw_registry_free> registry;
    ASSERT_EQ(tw_builtin_register(registry.get()), 0);
    const std::string endpoint = api.url("/v1/chat/completions");
    tw_agent agent{};
    tw_agent_opts opts{};
    opts.steps = 4;
    opts.on_delta = [](void *, int, const char *) {}; // the agent streams
    agent.registry = registry.get();
    agent.opts = &opts;
    tw_openai_transport(&agent.transport, endpoint.c_str(), "gateway-model", api_key.c_str(), registry.get(), 20);
    tw_session session{};
    tw::OwnedBuf err;
    ASSERT_EQ(tw_session_open(&session, dir.file("sessions").c_str(), "gateway", err.get()), 0);
    agent.session = &session;
    ASSERT_EQ(tw_log_open(dir.path().c_str(), "gateway"), 0);

    tw::telegram::Limits limits;
    limits.poll_wait_s = 0;
    limits.retry_ms = 10;
    limits.typing_pause_ms = 20;
    testing::internal::CaptureStderr();
    EXPECT_EQ(tw::telegram::run(&agent, nullptr, token, "42", err.get(), stop, limits), 0);

    // The API cannot be reached, or its address is mistyped (curl then
    // complains about the URL, which holds the token): the gateway reports
    // each failed poll until it is stopped.
    const std::pair<const char *, int> unreachable[] = {{"http://127.0.0.1:9", 7}, {"http://[::1:8081", 3}};
    for (const auto &[api_base, curl_exit] : unreachable) {
        twtest::EnvGuard wrong("TARNWICK_TELEGRAM_API", api_base);
        std::atomic<bool> stop_now{false};
        std::size_t before = records("curl").size();
        std::thread stopper([&] {
            twtest::eventually([&] { return records("curl").size() >= before + 2; }, 10000, 10);
            stop_now = true;
        });
        EXPECT_EQ(tw::telegram::run(&agent, nullptr, token, "42", err.get(), stop_now, limits), 0);
        stopper.join();
    }
    std::string status = testing::internal::GetCapturedStderr();
    std::string errors(err.view());

    for (const auto &[api_base, curl_exit] : unreachable) {
        std::string code = std::to_string(curl_exit);
        EXPECT_NE(status.find("tarnwick: telegram: curl failed (" + code + ")\n"), std::string::npos) << status;
        EXPECT_NE(status.find("curl: (" + code + ")"), std::string::npos) << status;
    }
    expect_sealed({{"the gateway's status lines", status}, {"the gateway's error buffer", errors}});

    // The token reached the API in the request paths only; the key only as
    // the endpoint's bearer token; the agent's failure was sent as text.
    bool refused_text_sent = false;
    for (const auto &r : api.requests()) {
        if (r.path() == "/v1/chat/completions") {
            EXPECT_EQ(r.header("Authorization"), "Bearer " + api_key);
        } else {
            EXPECT_EQ(r.path().rfind("/bot" + bot_token + "/", 0), 0u) << r.target;
            EXPECT_FALSE(r.has_header("Authorization"));
            refused_text_sent |= r.body.find("agent: transport status 401") != std::string::npos;
        }
        expect_clean("a request body", r.body);
    }
    EXPECT_TRUE(refused_text_sent);
    EXPECT_EQ(chats, 3);
    // Every request to the API handed its URL to curl on a pipe.
    std::size_t api_runs = 0;
    for (const Record &r : records("curl")) {
        if (r.argv_has("/v1/chat/completions")) continue;
        ++api_runs;
        EXPECT_TRUE(r.argv_has("-K")) << r.file;
        ASSERT_FALSE(r.fds.empty()) << r.file;
        EXPECT_EQ(r.fds.front().rfind("0 pipe:", 0), 0u) << r.fds.front();
    }
    EXPECT_GE(api_runs, 7u);
    for (const char *log : {"wire.jsonl", "session.log"})
        EXPECT_TRUE(twtest::file_exists(dir.path() + "/logs/gateway/" + log)) << log;
}

// ------------------------------------------------- likely secret stores

// An autonomous run without a terminal cannot ask, so the file tools refuse a
// likely secret store and say why; the configuration's allow_secret_files
// lets a named one pass, and files of other names never ask.
TEST(SecretStores, AreAskedAboutEvenWhenAutonomousUnlessAllowed) {
    struct Case {
        const char *tool;
        const char *path;
        const char *allow; // the configuration's allow_secret_files, or nullptr
        const char *observed;
    };
    const Case cases[] = {
        {"read", ".env", nullptr, "relayed: error: denied by operator (.env looks like a secret store: environment "
                                  "files hold API keys and passwords; allow_secret_files"},
        {"read", "deploy/.env.production", nullptr, "deploy/.env.production looks like a secret store"},
        {"read", "keys/id_ed25519", nullptr, "it is an SSH private key"},
        {"edit", "server.pem", nullptr, "server.pem looks like a secret store: it may hold a private key"},
        {"read", ".npmrc", nullptr, "it may hold a registry token"},
        {"read", ".env", ".env.example, .env", "relayed:      1\tTOKEN=x"},
        {"read", "keys/id_ed25519", "keys/*", "relayed:      1\tTOKEN=x"},
        {"read", "notes.txt", nullptr, "relayed:      1\tTOKEN=x"},
        {"read", "id_ed25519.pub", nullptr, "relayed:      1\tTOKEN=x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.path);
        twtest::TempDir dir;
        std::filesystem::create_directories(std::filesystem::path(dir.file(c.path)).parent_path());
        twtest::write_file(dir.file(c.path), "TOKEN=x\n");
        twtest::HttpServer server;
        std::string arguments = std::string(R"({"path":")") + c.path +
                                (std::string(c.tool) == "edit" ? R"(","old":"x","new":"y"})" : R"("})");
        fronttest::relay_tool(server, c.tool, arguments);
        std::string config = dir.file("tw.conf");
        twtest::write_file(config, "endpoint = " + server.url("/v1/chat/completions") + "\nmodel = m\n" +
                                       (c.allow ? std::string("allow_secret_files = ") + c.allow + "\n" : ""));
        fronttest::Ran run = fronttest::run_tarnwick(dir, {"--config", config, "--autonomous", "-p", "look"});
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_NE(run.out.find(c.observed), std::string::npos) << run.out;
        EXPECT_EQ(twtest::read_file(dir.file(c.path)), "TOKEN=x\n");
    }
}

} // namespace
