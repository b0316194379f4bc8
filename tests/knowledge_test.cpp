// Knowledge tools: skills found on disk (layouts, descriptions, search and
// load limits) and the memory tools against a loopback memory service.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/http_server.hpp"
#include "fixtures/recorders.hpp"
#include "fixtures/testenv.hpp"
#include "knowledge/memory.hpp"
#include "platform/dir.hpp"
#include "platform/owned_buf.hpp"
#include "tarnwick.h"

namespace {

namespace fs = std::filesystem;

// Runs one registered tool and returns its output.
std::string call(const tw_registry &registry, const char *tool, const std::string &arguments) {
    // A missing tool comes back as a text, so the caller's comparison fails and shows the tool's
    // name instead of the test crashing on a null pointer.
    const tw_tool *t = tw_registry_find(&registry, tool);
    if (!t) return "(no tool " + std::string(tool) + ")";
    tw::OwnedBuf out;
    tw_buf_init(out.get());
    // The status must be 0 even where the output is an "error: ..." text: these tools report
    // refusals and failed transfers in the output, not in the return value.
    EXPECT_EQ(t->handler(arguments.c_str(), out.get(), t->user_data), 0) << tool;
    return std::string(out.view());
}

// ------------------------------------------------------------------ skills

// A fresh HOME with ~/.tarnwick/skills and one extra configured directory.
class Skills : public ::testing::Test {
  protected:
    // HOME already points below tmp when this runs, because the guard member is built before
    // SetUp. Both directories exist before registration, and both start without skills.
    void SetUp() override {
        fs::create_directories(home_skills());
        fs::create_directories(extra());
        // Slot 0 keeps its zeroed, empty string and the extra directory goes into slot 1, so a
        // count of 2 covers one empty entry and one real one.
        std::snprintf(config.skills_dir[1], sizeof config.skills_dir[1], "%s", extra().c_str());
        config.n_skills_dir = 2; // an empty entry is skipped
        ASSERT_EQ(tw_skills_register(&registry, &config), 0);
    }
    void TearDown() override { tw_registry_free(&registry); }

    std::string home_skills() const { return tmp.file("home/.tarnwick/skills"); }
    std::string extra() const { return tmp.file("extra"); }
    // Writes dir/relative, creating its directory.
    std::string put(const std::string &dir, const std::string &relative, const std::string &text) {
        // The path is joined with a plain slash, the same spelling the search output uses, so
        // tests can compare the returned string directly.
        std::string path = dir + "/" + relative;
        fs::create_directories(fs::path(path).parent_path());
        twtest::write_file(path, text);
        return path;
    }
    // The query is pasted into the JSON unescaped, so callers must pass text without quotes or
    // backslashes; load does the same with the name.
    std::string search(const std::string &query) {
        return call(registry, "skill_search", "{\"query\":\"" + query + "\"}");
    }
    std::string load(const std::string &name) { return call(registry, "skill_load", "{\"name\":\"" + name + "\"}"); }

    // tmp has to stay ahead of home, whose initializer calls tmp.file(): members are built in
    // declaration order and destroyed in reverse.
    twtest::TempDir tmp;
    twtest::EnvGuard home{"HOME", tmp.file("home")};
    tw_config config{};
    tw_registry registry{};
};

TEST_F(Skills, Registration) {
    ASSERT_EQ(registry.count, 2u);
    EXPECT_STREQ(registry.tools[0].name, "skill_search");
    EXPECT_STREQ(registry.tools[1].name, "skill_load");
    // The two flag words are combined with OR, so a result of 0 shows that neither tool has a flag
    // set.
    EXPECT_EQ(registry.tools[0].flags | registry.tools[1].flags, 0);
    // Index 0 gives null although index 2 holds the extra directory, so a null does not mark the
    // end of the list and a loop over the indexes may not stop at it.
    EXPECT_EQ(tw_skills_dir(nullptr, 0), nullptr);
    EXPECT_STREQ(tw_skills_dir(nullptr, 2), extra().c_str());
    EXPECT_EQ(tw_skills_dir(nullptr, 3), nullptr);
}

TEST_F(Skills, Descriptions) {
    // Each name serves as file name and as query, so it must not occur in another row's name or
    // description. File bodies are not searched: "front" has "body line" in its body, yet a search
    // for "body" finds just body.md. A plain text line stands in for the description where front
    // matter exists without that key; with no front matter at all, as in "bare", it does not.
    struct Row {
        const char *name;
        std::string file;
        const char *description;
    } rows[] = {
        {"bare", "# Title\nJust text, no front matter.\n", "(no description)"},
        {"front", "---\nname: x\ndescription:    Spaced text here\n---\nbody line\n", "Spaced text here"},
        {"later", "---\ndescription: first\ndescription: second\n---\n", "second"},
        {"indented", "  ---\n\tdescription: indented key\n  ---\n", "indented key"},
        {"body", "---\ntitle: t\n---\n# Heading\n\nPlain text line\nmore\n", "Plain text line"},
        {"crlf", "---\r\ntitle: t\r\n---\r\n\r\n# Heading\r\n  First real line\r\nsecond\r\n", "First real line"},
        {"long", "---\ndescription: " + std::string(300, 'd') + "\n---\n", nullptr},
    };
    // All seven files are in place before the first search, so each query also shows that the
    // other six do not match.
    for (const Row &row : rows) put(extra(), std::string(row.name) + ".md", row.file);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A null description marks the long row: of its 300 letters the search shows the first
        // 255.
        std::string expect_description = row.description ? row.description : std::string(255, 'd');
        // A hit takes two lines: the name without .md, a dash and the description, then the path
        // indented by four spaces.
        EXPECT_EQ(search(row.name),
                  std::string(row.name) + " \u2014 " + expect_description + "\n    " + extra() + "/" + row.name + ".md\n");
    }
}

TEST_F(Skills, LayoutsAndScanOrder) {
    // One name in two layouts: a folder with SKILL.md is named after the folder, a single file
    // after its stem, so both are called "twin".
    std::string dir_file = put(home_skills(), "twin/SKILL.md", "---\ndescription: from the folder\n---\n");
    std::string md_file = put(home_skills(), "twin.md", "---\ndescription: from the file\n---\n");
    // The hidden file, notes.txt and the folder without SKILL.md all hold the searched word, and
    // none of them may turn up in the result.
    put(home_skills(), ".hidden.md", "---\ndescription: twin hidden\n---\n");
    put(home_skills(), ".md", "x");
    put(home_skills(), "notes.txt", "twin");
    put(home_skills(), "empty/README.md", "twin");
    // Neither "real" nor "zlink" contains the query, so these two hits come from the description
    // alone.
    std::string linked = put(extra(), "real/SKILL.md", "---\ndescription: twin through a link\n---\n");
    // The link makes one skill reachable from both directories. It is listed once for each, since
    // entries are not merged by their target.
    fs::create_directory_symlink(extra() + "/real", home_skills() + "/zlink");

    // Entries come in the directory's own listing order.
    std::vector<std::string> home_order;
    // The file system decides this order, so the expectation is read from the same kind of listing
    // rather than assumed to be sorted.
    tw::list_dir(home_skills(), [&](std::string_view name) {
        if (name == "twin" || name == "twin.md" || name == "zlink") home_order.emplace_back(name);
        return true;
    });
    std::string expect;
    for (const std::string &name : home_order) {
        if (name == "twin") expect += "twin \u2014 from the folder\n    " + dir_file + "\n";
        if (name == "twin.md") expect += "twin \u2014 from the file\n    " + md_file + "\n";
        // The path shown runs through the link, not to the folder it points at.
        if (name == "zlink") expect += "zlink \u2014 twin through a link\n    " + home_skills() + "/zlink/SKILL.md\n";
    }
    // The extra directory is scanned after the home directory, so its hit comes last whatever the
    // order within home.
    expect += "real \u2014 twin through a link\n    " + linked + "\n";
    // The upper-case query finds lower-case text, and both skills named "twin" are reported:
    // search does not drop duplicates.
    EXPECT_EQ(search("TWIN"), expect);

    std::string first = home_order[0] == "twin.md" ? md_file : dir_file;
    // Loading returns the whole file, front matter included.
    EXPECT_EQ(load("twin"), twtest::read_file(first));
}

TEST_F(Skills, SearchAnswers) {
    // These rows run before any file is written, which the "no skills" answer depends on. A
    // missing query is reported ahead of the empty installation, and broken JSON counts as a
    // missing query.
    struct Row {
        const char *name, *arguments, *expect;
    } empty_rows[] = {
        {"no query", "{}", "error: 'query' is required\n"},
        {"unparsable", "{\"query\":", "error: 'query' is required\n"},
        {"no skills", "{\"query\":\"x\"}", "(no skills installed: ~/.tarnwick/skills is empty or missing)\n"},
    };
    for (const Row &row : empty_rows) EXPECT_EQ(call(registry, "skill_search", row.arguments), row.expect) << row.name;

    // 25 matching files exceed the limit of 20 hits, so five of them must be left out.
    for (int i = 0; i < 25; ++i) put(extra(), "match" + std::to_string(i) + ".md", "---\ndescription: Deploy it\n---\n");
    put(extra(), "other.md", "unrelated");
    std::string hits = call(registry, "skill_search", "deploy"); // a plain text is the query itself
    size_t lines = 0;
    for (char c : hits) lines += c == '\n';
    EXPECT_EQ(lines, 40u) << hits; // 20 hits of two lines each
    EXPECT_EQ(hits.find("nothing matches"), std::string::npos);
    // The count covers all installed skills, 25 + 1 = 26, and not the 20 a search may show. The
    // query is repeated in its original case.
    EXPECT_EQ(search("Zebra"), "(nothing matches 'Zebra'; 26 skills are installed)\n");
}

TEST_F(Skills, LoadAnswers) {
    EXPECT_EQ(load(""), "error: 'name' is required\n");
    // Fifty skills, more than the error message for an unknown name lists.
    for (int i = 0; i < 50; ++i) put(extra(), "s" + std::to_string(i) + ".md", "text of s" + std::to_string(i));
    EXPECT_EQ(load("s7"), "text of s7");
    EXPECT_EQ(call(registry, "skill_load", "s8"), "text of s8");

    // Loading compares names with their case, unlike search: "S7" is unknown although s7 exists.
    std::string absent = load("S7");
    ASSERT_EQ(absent.rfind("error: no skill 'S7'. installed:", 0), 0u) << absent;
    size_t names = 0;
    // The skill names hold no spaces, so counting spaces counts names: 4 + 40 means that 40 of the
    // 50 are listed.
    for (char c : absent) names += c == ' ';
    EXPECT_EQ(names, 4u + 40u) << absent; // four spaces in the lead-in, one before each name
    EXPECT_EQ(absent.back(), '\n');

    // 70000 bytes lie above the 64000 that a loaded skill may have, so the text is cut and the
    // marker added.
    std::string big(70000, 'b');
    put(extra(), "big.md", big);
    std::string loaded = load("big");
    const std::string marker = "\n[skill truncated]\n";
    // Checked first, because the subtraction below would wrap around on a text shorter than the
    // marker.
    ASSERT_GT(loaded.size(), marker.size());
    EXPECT_EQ(loaded.substr(loaded.size() - marker.size()), marker);
    std::string body = loaded.substr(0, loaded.size() - marker.size());
    // The exact cut is left open: a body of 59906 to 64000 bytes passes. The marker comes on top
    // of the 64000.
    EXPECT_LE(body.size(), 64000u);
    EXPECT_GT(body.size(), 64000u - 4095u);
    EXPECT_EQ(body, big.substr(0, body.size()));
}

// ------------------------------------------------------------------ memory

// The configuration of one memory service; memory_url empty means none.
class Memory : public ::testing::Test {
  protected:
    // The URL is filled in after registration, which works because the tools read this config when
    // they run. Later tests rely on that when they rewrite memory_url and memory_key_env, so
    // config must live as long as the tools are used.
    void SetUp() override {
        ASSERT_EQ(tw_memory_register(&registry, &config), 0);
        std::snprintf(config.memory_url, sizeof config.memory_url, "%s", server.url("").c_str());
    }
    void TearDown() override { tw_registry_free(&registry); }

    // Calls the tool function directly, because a registered handler has no parameter for limits.
    // It still works on the config registered in SetUp.
    std::string run(tw::MemoryTool tool, const std::string &arguments, tw::MemoryLimits limits = {}) {
        tw::OwnedBuf out;
        tw_buf_init(out.get());
        EXPECT_EQ(tw::memory_tool(tool, arguments.c_str(), out.get(), limits), 0);
        return std::string(out.view());
    }

    twtest::TempDir tmp;
    twtest::HttpServer server;
    tw_config config{};
    tw_registry registry{};
};

TEST_F(Memory, Registration) {
    ASSERT_EQ(registry.count, 2u);
    EXPECT_STREQ(registry.tools[0].name, "memory_search");
    EXPECT_EQ(registry.tools[0].flags, 0);
    EXPECT_STREQ(registry.tools[1].name, "memory_add");
    // Adding is marked as a change and searching is not.
    EXPECT_EQ(registry.tools[1].flags, TW_TOOL_MUTATE);
}

TEST_F(Memory, AddSendsTheFactEscaped) {
    // The reply is queued before the call, since the tool waits for it.
    server.push(twtest::HttpReply::json("{\"results\":[]}"));
    // The tool decodes this string and escapes it again for the request, so quote, backslash, line
    // feed and tab must all reach the body in the same escaped form.
    std::string args = "{\"text\":\"She said \\\"hi\\\"\\\\there\\nand\\tleft\"}";
    EXPECT_EQ(call(registry, "memory_add", args), "remembered for '" + std::string(tw_memory_user()) + "'\n");
    ASSERT_EQ(server.request_count(), 1u);
    const twtest::HttpRequest request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/memories/");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The user name comes from the environment or the account and may hold characters JSON has to
    // escape, so the expected body is built with the same escaper.
    tw::OwnedBuf user;
    tw_json_escape(user.get(), tw_memory_user());
    EXPECT_EQ(request.body, "{\"messages\":[{\"role\":\"user\",\"content\":\"She said \\\"hi\\\"\\\\there\\nand\\tleft\"}],"
                            "\"user_id\":\"" + std::string(user.view()) + "\"}");
}

TEST_F(Memory, SearchAnswers) {
    // The body decides, not the HTTP status: a 500 whose text mentions memory is passed on, while
    // a 502 without that word reads as nothing remembered. Passed-on text gets a line feed at its
    // end.
    struct Row {
        const char *name;
        twtest::HttpReply reply;
        const char *expect;
    } rows[] = {
        {"facts", twtest::HttpReply::json("[{\"memory\":\"likes tea\"}]"), "[{\"memory\":\"likes tea\"}]\n"},
        {"empty list", twtest::HttpReply::json("{\"results\":[]}"), "(nothing remembered)\n"},
        {"http error with the word", twtest::HttpReply::json("{\"error\":\"no memory store\"}", 500),
         "{\"error\":\"no memory store\"}\n"},
        {"http error without it", twtest::HttpReply::text(502, "bad gateway"), "(nothing remembered)\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        server.push(row.reply);
        EXPECT_EQ(call(registry, "memory_search", "{\"query\":\"what \\\"drinks\\\"\"}"), row.expect);
    }
    // One request for each row, and all with the same arguments, so looking at the first is
    // enough.
    ASSERT_EQ(server.request_count(), 4u);
    const twtest::HttpRequest request = server.requests()[0];
    EXPECT_EQ(request.target, "/v1/memories/search/");
    tw::OwnedBuf user;
    tw_json_escape(user.get(), tw_memory_user());
    EXPECT_EQ(request.body, "{\"query\":\"what \\\"drinks\\\"\",\"user_id\":\"" + std::string(user.view()) + "\"}");
}

TEST_F(Memory, RefusedWithoutARequest) {
    // The unconfigured rows have valid arguments and the others a valid URL, so each row has a
    // single reason for refusal. Plain text is not taken as the fact here, whereas skill_search
    // takes it as the query.
    struct Row {
        const char *name, *tool, *arguments, *expect;
        bool configured;
    } rows[] = {
        {"add unconfigured", "memory_add", "{\"text\":\"x\"}",
         "error: no memory configured (memory_url in the config)\n", false},
        {"search unconfigured", "memory_search", "{\"query\":\"x\"}",
         "error: no memory configured (memory_url in the config)\n", false},
        {"plain text", "memory_add", "remember this", "error: 'text' is required\n", true},
        {"empty text", "memory_add", "{\"text\":\"\"}", "error: 'text' is required\n", true},
        {"number", "memory_add", "{\"text\":5}", "error: 'text' is required\n", true},
        {"no query", "memory_search", "{}", "error: 'query' is required\n", true},
    };
    // A copy, because the loop overwrites the config field it comes from.
    const std::string url = config.memory_url;
    for (const Row &row : rows) {
        std::snprintf(config.memory_url, sizeof config.memory_url, "%s", row.configured ? url.c_str() : "");
        EXPECT_EQ(call(registry, row.tool, row.arguments), row.expect) << row.name;
    }
    // No request arrived at all: each refusal came before curl could contact the service.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Memory, FailedTransfers) {
    server.push(twtest::HttpReply::silence());
    tw::MemoryLimits quick;
    // Here the collector gives up first, after 300 ms without output.
    quick.silence_ms = 300;
    EXPECT_EQ(run(tw::MemoryTool::Add, "{\"text\":\"x\"}", quick), "error: memory: curl failed\n");

    quick.curl_seconds = 1; // curl gives up on its own before the collector does
    // 20 seconds of allowed silence lie far above curl's own limit of one second, so it is curl
    // that ends this transfer.
    quick.silence_ms = 20000;
    server.push(twtest::HttpReply::silence());
    EXPECT_EQ(run(tw::MemoryTool::Search, "{\"query\":\"x\"}", quick), "error: memory: curl failed\n");

    // Relies on nothing listening on port 1 of the loopback address, so the connection itself
    // fails.
    std::snprintf(config.memory_url, sizeof config.memory_url, "http://127.0.0.1:1");
    EXPECT_EQ(run(tw::MemoryTool::Search, "{\"query\":\"x\"}"), "error: memory: curl failed\n");

    // PATH now names a directory without a curl in it, so the program cannot even be started. The
    // caller sees the same message as for the other failures.
    twtest::EnvGuard no_curl("PATH", tmp.path());
    EXPECT_EQ(run(tw::MemoryTool::Add, "{\"text\":\"x\"}"), "error: memory: curl failed\n");
}

// The key named by memory_key_env reaches curl's environment only: a curl
// on PATH that records its environment and arguments, then runs the real one.
TEST_F(Memory, KeyOnlyInCurlsEnvironment) {
    twtest::Recorders recorders(tmp.path());
    ASSERT_TRUE(recorders.add_curl());
    twtest::EnvGuard search_path("PATH", recorders.path());
    // Removed from the test's own environment, or curl could inherit a value and the "unset" rows
    // would prove nothing.
    twtest::EnvGuard parent_key("TARNWICK_MEM_KEY", std::nullopt);
    twtest::EnvGuard secret("TEST_MEMORY_SECRET", std::string("s3cret-key"));
    twtest::EnvGuard unset("TEST_MEMORY_UNSET", std::nullopt);
    // A variable that is named and set, one that is named but not set, and no name at all: the
    // last two must leave curl without a key, and the call still succeeds.
    struct Row {
        const char *key_env, *expect;
    } rows[] = {{"TEST_MEMORY_SECRET", "s3cret-key"}, {"TEST_MEMORY_UNSET", "unset"}, {"", "unset"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.key_env);
        std::snprintf(config.memory_key_env, sizeof config.memory_key_env, "%s", row.key_env);
        server.push(twtest::HttpReply::json("{}"));
        EXPECT_EQ(run(tw::MemoryTool::Add, "{\"text\":\"fact\"}"), "remembered for '" + std::string(tw_memory_user()) + "'\n");
        std::vector<twtest::Record> runs = recorders.take("curl");
        ASSERT_FALSE(runs.empty()) << "curl did not run";
        EXPECT_EQ(runs[0].variable("TARNWICK_MEM_KEY").value_or("unset"), row.expect);
        // Command lines can be read by other processes, so no part of the key may appear among the
        // arguments.
        EXPECT_EQ(runs[0].args_text().find("s3cret"), std::string::npos);
        // The key must not be left in the parent's environment either, where later children would
        // inherit it.
        EXPECT_EQ(std::getenv("TARNWICK_MEM_KEY"), nullptr);
    }
    // One request per row reached the server, so the recording curl did go on to run the real one.
    EXPECT_EQ(server.request_count(), 3u);
}

// The name of the real user id's account, or "uid-N" for an account
// without a name.
std::string account_name() {
    // getpwuid returns static storage that a later call may overwrite; returning a std::string
    // copies the name out of it.
    const passwd *entry = getpwuid(getuid());
    if (entry && entry->pw_name && *entry->pw_name) return entry->pw_name;
    return "uid-" + std::to_string(static_cast<long>(getuid()));
}

TEST(MemoryUser, ComputedFromTheAccount) {
    // An empty USER and a missing one are separate cases with the same result, the account's name.
    // A USER of 70 letters is cut to 63.
    struct Row {
        const char *name;
        std::optional<std::string> user;
        std::string expect;
    } rows[] = {
        {"USER", std::string("alice"), "alice"},
        {"long USER", std::string(70, 'u'), std::string(63, 'u')},
        {"empty USER", std::string(""), account_name()},
        {"no USER", std::nullopt, account_name()},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        twtest::EnvGuard user("USER", row.user);
        // memory_user_id works the name out anew on each call, so it follows the changed USER;
        // tw_memory_user keeps its first answer and could not be tested row by row.
        EXPECT_EQ(tw::memory_user_id(), row.expect);
    }
    // The first check compares the text, the second the pointers, which must be equal too.
    EXPECT_STREQ(tw_memory_user(), tw_memory_user()); // cached, stable storage
    EXPECT_EQ(tw_memory_user(), tw_memory_user());
}

} // namespace
