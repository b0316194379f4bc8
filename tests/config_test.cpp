// Configuration: path rules, loading (keys, lists, field lists, messages),
// drop-ins, the example file and delegate discovery from the environment.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/testenv.hpp"
#include "platform/owned_buf.hpp"
#include "tarnwick.h"

namespace {

using twtest::EnvGuard;
using twtest::read_file;
using twtest::TempDir;
using twtest::write_file;

std::string str_of(const tw::OwnedBuf &buf) { return std::string(buf.view()); }

tw_config fresh() {
    tw_config cfg;
    // The pattern makes any tested field that tw_config_init leaves alone stand out. It also gives
    // all fresh records the same starting bytes, which the whole-record memcmp checks further down
    // depend on.
    std::memset(&cfg, 0x5a, sizeof cfg);
    tw_config_init(&cfg);
    return cfg;
}

TEST(ConfigInit, SetsTheDefaults) {
    tw_config cfg = fresh();
    // The default differs from both values a file can set, 0 and 1, so a setting that was never
    // given can still be told apart from "no".
    EXPECT_EQ(cfg.autonomous, -1);
    EXPECT_STREQ(cfg.api_key_env, "TARNWICK_API_KEY");
    EXPECT_EQ(cfg.n_delegates + cfg.n_exits + cfg.n_plugins + cfg.n_skills_dir + cfg.steps + cfg.max_bytes, 0u);
    EXPECT_STREQ(cfg.endpoint, "");
    // Index 7 is the last of the eight delegate slots, so this checks that the defaults reach the
    // end of the table.
    EXPECT_STREQ(cfg.delegates[7].key_env, "");
    EXPECT_EQ(tw_config_init(&cfg), &cfg);
}

TEST(ConfigPath, FirstMatchingRuleWins) {
    TempDir home_with_file, home_without;
    ASSERT_EQ(mkdir(home_with_file.file(".tarnwick").c_str(), 0700), 0);
    // An empty file is enough, because the path rule asks whether the file exists and not what it
    // holds.
    write_file(home_with_file.file(".tarnwick/tarnwick.conf"), "");
    // An empty variable counts as unset. HOME is needed even when XDG_CONFIG_HOME is set, which is
    // why the second and third rows fail. With a home, an existing dot file comes before the XDG
    // folder, and .config under the home is the last choice.
    struct Case {
        const char *name;
        std::optional<std::string> explicit_path, home, xdg;
        int rc;
        std::string path;
    } cases[] = {
        {"explicit", "/etc/tw.conf", std::nullopt, std::nullopt, 0, "/etc/tw.conf"},
        {"explicit empty, no home", "", std::nullopt, "/xdg", -1, ""},
        {"home empty", std::nullopt, "", "/xdg", -1, ""},
        {"dot file exists", std::nullopt, home_with_file.path(), "/xdg", 0,
         home_with_file.path() + "/.tarnwick/tarnwick.conf"},
        {"xdg", std::nullopt, home_without.path(), "/xdg", 0, "/xdg/tarnwick/config"},
        {"xdg empty", std::nullopt, home_without.path(), "", 0, home_without.path() + "/.config/tarnwick/config"},
        {"xdg unset", std::nullopt, home_without.path(), std::nullopt, 0,
         home_without.path() + "/.config/tarnwick/config"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EnvGuard a("TARNWICK_CONFIG", c.explicit_path), b("HOME", c.home), x("XDG_CONFIG_HOME", c.xdg);
        char path[1024] = "untouched";
        EXPECT_EQ(tw_config_path(path, sizeof path), c.rc);
        // After a failure the buffer's content is left open, so the path is compared only on
        // success.
        if (c.rc == 0) {
            EXPECT_EQ(std::string(path), c.path);
        }
    }
    EnvGuard a("TARNWICK_CONFIG", "/a/long/path");
    char small[7];
    // As with the commands directory, a path that does not fit is cut and terminated, and the
    // result stays 0.
    EXPECT_EQ(tw_config_path(small, sizeof small), 0);
    EXPECT_STREQ(small, "/a/lon");
}

// Loads text as a configuration file into a fresh record.
struct Loaded {
    // Members are built in the order they are declared, so dir must stay above path, which takes
    // its name from it. The directory lives as long as the record, so a test can rewrite the file
    // and load it again.
    TempDir dir;
    std::string path = dir.file("tw.conf");
    tw_config cfg = fresh();
    tw::OwnedBuf err;
    int rc;
    explicit Loaded(const std::string &text) {
        write_file(path, text);
        rc = tw_config_load(&cfg, path.c_str(), err.get());
    }
};

TEST(ConfigLoad, AppliesKeysAsWritten) {
    // A # starts a comment only as the first character after blanks, and only the first = splits a
    // line. Blanks around key and value are dropped, the carriage return included. A later line
    // for the same text key replaces the earlier one, even with an empty value. Text too long for
    // its field is cut without an error: 40 letters for locale leave 31.
    struct Case {
        const char *name;
        std::string text;
        std::function<void(const tw_config &)> check;
    } cases[] = {
        {"only comments and blanks", "# c\n\n   \n\t# indented\n",
         [](const tw_config &c) {
             tw_config init = fresh();
             // Comparing the whole record shows that comments and blank lines change no field, not
             // just the ones a test would think to name.
             EXPECT_EQ(std::memcmp(&c, &init, sizeof c), 0);
         }},
        {"hash inside a value", "model = m # note\n", [](const tw_config &c) { EXPECT_STREQ(c.model, "m # note"); }},
        {"empty value clears", "model = x\nmodel =\n", [](const tw_config &c) { EXPECT_STREQ(c.model, ""); }},
        {"first = splits", "endpoint = a=b\n", [](const tw_config &c) { EXPECT_STREQ(c.endpoint, "a=b"); }},
        {"trimmed, CRLF", "\t theme\t=  Sand \t\r\n", [](const tw_config &c) { EXPECT_STREQ(c.theme, "Sand"); }},
        {"every text key",
         "endpoint=e\nmodel=m\napi_key_env=K\ntransport=cli\nmemory_url=u\nmemory_key_env=MK\n"
         "telegram_allow=42\nlocale=de\ntheme=t\nsystem_prompt=Be brief.\nsession_dir=/s\ncli_cmd=claude -p\n",
         [](const tw_config &c) {
             EXPECT_STREQ(c.endpoint, "e");
             EXPECT_STREQ(c.model, "m");
             EXPECT_STREQ(c.api_key_env, "K");
             EXPECT_STREQ(c.transport, "cli");
             EXPECT_STREQ(c.memory_url, "u");
             EXPECT_STREQ(c.memory_key_env, "MK");
             EXPECT_STREQ(c.telegram_allow, "42");
             EXPECT_STREQ(c.locale, "de");
             EXPECT_STREQ(c.theme, "t");
             EXPECT_STREQ(c.system_prompt, "Be brief.");
             EXPECT_STREQ(c.session_dir, "/s");
             EXPECT_STREQ(c.cli_cmd, "claude -p");
         }},
        {"too long is cut", "locale = " + std::string(40, 'l') + "\n",
         [](const tw_config &c) { EXPECT_EQ(std::string(c.locale), std::string(31, 'l')); }},
        {"numbers", "steps = 012\nmax_bytes = 4096\n",
         [](const tw_config &c) {
             // A leading zero does not mean octal: 012 is read as twelve, not ten.
             EXPECT_EQ(c.steps, 12u);
             EXPECT_EQ(c.max_bytes, 4096u);
         }},
        {"largest numbers", "steps = " + std::to_string(ULONG_MAX) + "\nmax_bytes = " + std::to_string(ULONG_MAX) + "\n",
         [](const tw_config &c) {
             // The largest unsigned long is still accepted. The failing cases below put a 1 in
             // front of the same digits and expect a refusal.
             EXPECT_EQ(c.steps, ULONG_MAX);
             EXPECT_EQ(c.max_bytes, ULONG_MAX);
         }},
        {"autonomous yes", "autonomous = yes\n", [](const tw_config &c) { EXPECT_EQ(c.autonomous, 1); }},
        {"autonomous true", "autonomous = true\n", [](const tw_config &c) { EXPECT_EQ(c.autonomous, 1); }},
        {"autonomous 1", "autonomous = 1\n", [](const tw_config &c) { EXPECT_EQ(c.autonomous, 1); }},
        {"autonomous no", "autonomous = 1\nautonomous = no\n", [](const tw_config &c) { EXPECT_EQ(c.autonomous, 0); }},
        {"autonomous false", "autonomous = false\n", [](const tw_config &c) { EXPECT_EQ(c.autonomous, 0); }},
        {"lists append", "plugin = /a.so\nskills_dir = /s1\nplugin = /b.so\n",
         [](const tw_config &c) {
             // Unlike text keys, repeated list keys append. The skills_dir line between the two
             // plugin lines does not disturb their order.
             ASSERT_EQ(c.n_plugins, 2u);
             EXPECT_STREQ(c.plugins[1], "/b.so");
             ASSERT_EQ(c.n_skills_dir, 1u);
             EXPECT_STREQ(c.skills_dir[0], "/s1");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l(c.text);
        // A failed load ends the whole test here, since checking a half-filled record would only
        // add misleading failures.
        ASSERT_EQ(l.rc, 0) << str_of(l.err);
        EXPECT_EQ(str_of(l.err), "");
        c.check(l.cfg);
    }
}

TEST(ConfigLoad, ParsesDelegateAndExitFieldLists) {
    // Fields are split at | and trimmed, and named fields may come in any order. In a delegate
    // line the first field without = is the id, and each later one replaces the description, so
    // "last words" wins over "first words".
    Loaded l("delegate = fast | endpoint=E | model=M | prio=2 | tags=code,chat | quick local model\n"
             "delegate = endpoint=E2 | second |model=M2| prio=-1 | first words | last words\n"
             "delegate = c | kind=cli | cmd=claude -p | endpoint=E | model=M | key_env=K | max_parallel=3\n"
             "exit = big | endpoint=X | model=XM\n"
             "exit = small | endpoint=Y | model=YM | key_env=YK | Small one\n");
    ASSERT_EQ(l.rc, 0) << str_of(l.err);
    ASSERT_EQ(l.cfg.n_delegates, 3u);
    const tw_delegate &fast = l.cfg.delegates[0], &second = l.cfg.delegates[1], &cli = l.cfg.delegates[2];
    EXPECT_STREQ(fast.id, "fast");
    EXPECT_STREQ(fast.endpoint, "E");
    EXPECT_STREQ(fast.model, "M");
    EXPECT_EQ(fast.prio, 2);
    // The line gives no max_parallel, so this is the default of one task at a time.
    EXPECT_EQ(fast.max_parallel, 1);
    EXPECT_STREQ(fast.tags, "code,chat");
    EXPECT_STREQ(fast.description, "quick local model");
    EXPECT_STREQ(fast.kind, "");
    EXPECT_STREQ(second.id, "second");
    EXPECT_EQ(second.max_parallel, 1);
    EXPECT_EQ(second.prio, -1);
    EXPECT_STREQ(second.description, "last words");
    EXPECT_STREQ(cli.kind, "cli");
    EXPECT_STREQ(cli.cmd, "claude -p");
    EXPECT_STREQ(cli.key_env, "K");
    // The file gives only the name of the variable that holds the key. Loading does not fill in
    // the key itself, and a key= field is refused as unknown.
    EXPECT_STREQ(cli.key, "");
    EXPECT_EQ(cli.max_parallel, 3);
    ASSERT_EQ(l.cfg.n_exits, 2u);
    // Without a second plain word the label falls back to the id. The next exit has one, "Small
    // one", which becomes its label.
    EXPECT_STREQ(l.cfg.exits[0].label, "big");
    EXPECT_STREQ(l.cfg.exits[0].key_env, "");
    EXPECT_STREQ(l.cfg.exits[1].label, "Small one");
    EXPECT_STREQ(l.cfg.exits[1].key_env, "YK");
    EXPECT_STREQ(l.cfg.exits[1].model, "YM");
}

std::string repeat(const std::string &line, int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += line;
    return text;
}

TEST(ConfigLoad, FailsAtTheFirstBadLineWithItsMessage) {
    // The upper bound is built from ULONG_MAX because the messages quote it and its digits depend
    // on the width of unsigned long.
    const std::string any = std::to_string(ULONG_MAX);
    struct Case {
        const char *name;
        std::string text;
        std::string message; // after "config: PATH:"
    } cases[] = {
        {"no equals", "model = m\nhello world\n", "2: no '=' in: hello world"},
        {"unknown key", "\nmodle = x\n", "2: unknown key 'modle'"},
        {"ninth skills_dir", repeat("skills_dir = /s\n", 9), "9: more than 8 skills_dir"},
        {"ninth plugin", repeat("plugin = p\n", 9), "9: more than 8 plugins"},
        {"plugin path too long", "plugin = /" + std::string(511, 'p') + "\n", "1: plugin path longer than 511 bytes"},
        {"plugin path too long with its folder", "plugin = " + std::string(505, 'p') + "\n",
         "1: plugin path longer than 511 bytes"},
        {"ninth delegate", repeat("delegate = d | endpoint=e | model=m\n", 9), "9: more than 8 delegates"},
        {"ninth exit", repeat("exit = x | endpoint=e | model=m\n", 9), "9: more than 8 exits"},
        {"blank before equals", "delegate = d | prio =3 | endpoint=e | model=m\n",
         "1: unknown delegate field 'prio =3'"},
        {"key cannot be set", "delegate = d | key=secret\n", "1: unknown delegate field 'key=secret'"},
        {"delegate without id", "delegate = endpoint=e | model=m\n", "1: delegate without an id"},
        {"cli delegate needs both", "delegate = c | kind=cli | cmd=claude -p\n", "1: delegate 'c' needs endpoint and model"},
        {"unknown exit field", "exit = x | prio=1\n", "1: unknown exit field 'prio=1'"},
        {"exit without model", "exit = x | endpoint=e\n", "1: exit needs id, endpoint and model"},
        {"long line read in two", "theme = " + std::string(3000, 't') + "\n", "2: no '=' in: " + std::string(961, 't')},
        // Numbers and booleans are taken as written or not at all.
        {"negative steps", "steps = -1\n", "1: steps must be a whole number from 0 to " + any + ", not '-1'"},
        {"steps in words", "steps = 5\nsteps = lots\n", "2: steps must be a whole number from 0 to " + any + ", not 'lots'"},
        {"steps with a tail", "steps = 12x\n", "1: steps must be a whole number from 0 to " + any + ", not '12x'"},
        {"exponent", "max_bytes = 1e9\n", "1: max_bytes must be a whole number from 0 to " + any + ", not '1e9'"},
        {"plus sign", "max_bytes = +4096\n", "1: max_bytes must be a whole number from 0 to " + any + ", not '+4096'"},
        {"past the largest", "max_bytes = 1" + any + "\n",
         "1: max_bytes must be a whole number from 0 to " + any + ", not '1" + any + "'"},
        {"empty number", "steps =\n", "1: steps must be a whole number from 0 to " + any + ", not ''"},
        {"boolean in capitals", "autonomous = TRUE\n", "1: autonomous must be 0, 1, false, true, no or yes, not 'TRUE'"},
        {"boolean 2", "autonomous = 2\n", "1: autonomous must be 0, 1, false, true, no or yes, not '2'"},
        {"prio in words", "delegate = d | endpoint=e | model=m | prio=high\n",
         "1: delegate field prio must be a whole number from -2147483648 to 2147483647, not 'high'"},
        {"no parallel task", "delegate = d | max_parallel=0 | endpoint=e | model=m\n",
         "1: delegate field max_parallel must be a whole number from 1 to 2147483647, not '0'"},
        {"first bad field only", "delegate = d | prio=x | max_parallel=y | nope=1\n",
         "1: delegate field prio must be a whole number from -2147483648 to 2147483647, not 'x'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l(c.text);
        EXPECT_EQ(l.rc, -1);
        // The whole message is compared, so text left over from a second error would fail the test
        // as well.
        EXPECT_EQ(str_of(l.err), "config: " + l.path + ":" + c.message);
    }
    Loaded nine(repeat("skills_dir = /s\n", 9));
    // A failure does not undo what came before it: the eight lines ahead of the bad one stay in
    // the record.
    EXPECT_EQ(nine.cfg.n_skills_dir, 8u);
    // A failed delegate line is not counted; the next one clears and reuses
    // its record.
    Loaded reuse("delegate = bad | endpoint=e | tags=stale | words\n");
    EXPECT_EQ(reuse.rc, -1);
    EXPECT_EQ(reuse.cfg.n_delegates, 0u);
    write_file(reuse.path, "delegate = good | endpoint=e | model=m\n");
    // The load must go into the same record. In a fresh one there would be no old tags or
    // description, and the last two checks would prove nothing.
    ASSERT_EQ(tw_config_load(&reuse.cfg, reuse.path.c_str(), reuse.err.get()), 0);
    ASSERT_EQ(reuse.cfg.n_delegates, 1u);
    EXPECT_STREQ(reuse.cfg.delegates[0].id, "good");
    EXPECT_STREQ(reuse.cfg.delegates[0].tags, "");
    EXPECT_STREQ(reuse.cfg.delegates[0].description, "");
}

// A missing file gets its own wording, "not found", while other failures carry the system's error
// text. None of these messages has a line number, since no line was read.
TEST(ConfigLoad, ReportsFilesThatCannotBeRead) {
    TempDir tmp;
    // A regular file used as a folder in "plain/x" makes the lookup fail with "Not a directory"
    // instead of a missing file.
    write_file(tmp.file("plain"), "");
    struct Case {
        std::string path, message;
    } cases[] = {
        {tmp.file("missing.conf"), "config: " + tmp.file("missing.conf") + ": not found"},
        {tmp.file("plain/x"), "config: " + tmp.file("plain/x") + ": Not a directory"},
        {tmp.path(), "config: " + tmp.path() + ": Is a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        tw_config cfg = fresh();
        tw::OwnedBuf err;
        EXPECT_EQ(tw_config_load(&cfg, c.path.c_str(), err.get()), -1);
        EXPECT_EQ(str_of(err), c.message);
    }
}

TEST(ConfigLoad, ReadsDropInsInNameOrderAfterTheMainFile) {
    TempDir tmp;
    // The drop-in folder is the main file's full path with ".d" added, so it follows the main file
    // wherever that lies.
    std::string main = tmp.file("tw.conf"), d = main + ".d";
    write_file(main, "theme = main\nplugin = main.so\n");
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    // Written before 10-a.conf on purpose, so that the order of creation cannot pass for the order
    // of names.
    write_file(d + "/20-b.conf", "theme = b\nplugin = b.so\n");
    write_file(d + "/10-a.conf", "theme = a\nplugin = a.so\nmodel = a\n");
    // The text in this file and the next has no =, so reading either would fail the load. Success
    // therefore shows that both were skipped: one lacks the .conf ending, the other starts with a
    // dot.
    write_file(d + "/notes.txt", "not a config\n");
    write_file(d + "/.conf", "not a config\n");
    tw_config cfg = fresh();
    tw::OwnedBuf err;
    ASSERT_EQ(tw_config_load(&cfg, main.c_str(), err.get()), 0) << str_of(err);
    // The theme is set three times and the last file by name wins. The model comes from 10-a.conf
    // alone and survives, because 20-b.conf does not mention it.
    EXPECT_STREQ(cfg.theme, "b");
    EXPECT_STREQ(cfg.model, "a");
    ASSERT_EQ(cfg.n_plugins, 3u);
    // Each relative plugin path is read from the folder of its own file.
    EXPECT_EQ(std::string(cfg.plugins[0]), tmp.file("main.so"));
    // A drop-in's plugin path starts at the drop-in folder, not at the folder of the main file.
    EXPECT_EQ(std::string(cfg.plugins[1]), d + "/a.so");
    EXPECT_EQ(std::string(cfg.plugins[2]), d + "/b.so");

    // The first failing drop-in ends the load; later ones are not read.
    write_file(d + "/30-c.conf", "bogus = 1\n");
    write_file(d + "/40-d.conf", "locale = de\n");
    // Loading adds to the record it is given, so without this reset the plugins would be listed
    // twice and the theme check below would pass on old data.
    cfg = fresh();
    EXPECT_EQ(tw_config_load(&cfg, main.c_str(), err.get()), -1);
    // Line numbers start again in each file, and the message names the drop-in rather than the
    // main file.
    EXPECT_EQ(str_of(err), "config: " + d + "/30-c.conf:1: unknown key 'bogus'");
    EXPECT_STREQ(cfg.locale, "");
    // The files before the failing one stay applied: 20-b.conf set this, while the locale from
    // 40-d.conf never arrived.
    EXPECT_STREQ(cfg.theme, "b");
}

// Splits text whose lines each end in a line feed, and drops the feeds. Empty text gives no lines.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    // After the loop start is just behind the last line feed. For "a\nb\n" that is 4, the size of
    // the text; without the final feed it would stop at 2 and "b" would be missing from the
    // result.
    EXPECT_EQ(start, text.size()) << "the last line lacks its line feed";
    return lines;
}

TEST(ConfigExample, WritesALoadableCommentedFile) {
    TempDir tmp;
    // The folder does not exist yet, so the call below has to create it, and the mode check shows
    // that only its owner gets access.
    std::string dir = tmp.file("new"), path = dir + "/tarnwick.conf";
    tw::OwnedBuf err;
    ASSERT_EQ(tw_config_write_example(path.c_str(), err.get()), 0) << str_of(err);
    struct stat st{};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::vector<std::string> lines = lines_of(read_file(path));
    // The checks that follow use fixed positions counted from 0, so adding or removing a line in
    // the example moves them along with this total.
    ASSERT_EQ(lines.size(), 45u);
    EXPECT_EQ(lines[0], "# tarnwick configuration");
    EXPECT_EQ(lines[8], "endpoint = http://127.0.0.1:8080/v1/chat/completions");
    EXPECT_EQ(lines[9], "model = ");
    EXPECT_EQ(lines[15], "# A transport provided by a plugin, e.g. \"cli\" for any command as the");
    EXPECT_EQ(lines[29], "# CDE palette for the UI. `tarnwick --list-themes` prints them all.");
    EXPECT_EQ(lines[44], "#system_prompt = Du bist knapp. Keine Floskeln.");

    tw_config cfg = fresh();
    ASSERT_EQ(tw_config_load(&cfg, path.c_str(), err.get()), 0) << str_of(err);
    // The expected record is a fresh one with four fields changed. The empty model line in the
    // example leaves that field as it was.
    tw_config want = fresh();
    std::strcpy(want.endpoint, "http://127.0.0.1:8080/v1/chat/completions");
    std::strcpy(want.theme, "Delphinium");
    want.autonomous = 0;
    want.steps = 8;
    // memcmp also covers the bytes behind each string's terminator, so the loader may not leave
    // remains there. A field set by a line that should be commented out would show up here too.
    EXPECT_EQ(std::memcmp(&cfg, &want, sizeof cfg), 0) << "the example sets exactly its uncommented keys";

    // An existing file must be replaced. If the example were appended, the count would be 145
    // instead of 45.
    write_file(path, repeat("stale line\n", 100));
    ASSERT_EQ(tw_config_write_example(path.c_str(), err.get()), 0);
    EXPECT_EQ(lines_of(read_file(path)).size(), 45u);

    // Neither "a" nor "a/b" exists. Only the last folder is created, so this fails because its
    // parent is missing.
    std::string deep = tmp.file("a/b/tarnwick.conf");
    EXPECT_EQ(tw_config_write_example(deep.c_str(), err.get()), -1);
    EXPECT_EQ(str_of(err), "config: " + tmp.file("a/b") + ": No such file or directory");
    EXPECT_EQ(tw_config_write_example(nullptr, err.get()), -1);
    // The path is the folder created above, which cannot be opened as a file for writing.
    EXPECT_EQ(tw_config_write_example(dir.c_str(), err.get()), -1);
}

// Every variable the discovery reads or writes, cleared for one test and
// restored afterwards.
struct CleanEnvironment {
    // The guards are held through pointers, so the vector can grow without moving them. Their
    // names all differ, so the order in which they are destroyed does not matter.
    std::vector<std::unique_ptr<EnvGuard>> guards;
    CleanEnvironment() {
        for (const char *base : {"OLLAMA_KEY", "CLAUDE_CODE_OAUTH_TOKEN", "TARNWICK_OLLAMA_KEY"}) {
            guards.push_back(std::make_unique<EnvGuard>(base, std::nullopt));
            // Each base name is cleared alone and with the suffixes 0 to 64, which makes 66 names
            // per base and 200 guards with the two below. The range goes past the highest number
            // the scan reads, since a test sets OLLAMA_KEY_63 to show that it is ignored.
            for (int i = 0; i <= 64; ++i)
                guards.push_back(std::make_unique<EnvGuard>(std::string(base) + "_" + std::to_string(i), std::nullopt));
        }
        for (const char *name : {"OLLAMA_ENDPOINT", "OLLAMA_MODEL"})
            guards.push_back(std::make_unique<EnvGuard>(name, std::nullopt));
    }
    // Writes straight to the environment and relies on a guard made above to restore the variable.
    // A name without a guard would stay set for later tests.
    void set(const std::string &name, const std::string &value) { setenv(name.c_str(), value.c_str(), 1); }
};

std::string env(const char *name) {
    const char *v = std::getenv(name);
    // A visible marker keeps an unset variable apart from one that is set but empty.
    return v ? v : "<unset>";
}

TEST(ConfigScanEnv, OneOllamaKeyGivesADelegateAnExitAndAnExportedKey) {
    CleanEnvironment e;
    e.set("OLLAMA_KEY", "k0");
    tw_config cfg = fresh();
    // The result counts delegates only: one key also adds an exit, yet this is 1. With a full
    // delegate table it is 0 even though an exit is added.
    EXPECT_EQ(tw_config_scan_env(&cfg), 1u);
    ASSERT_EQ(cfg.n_delegates, 1u);
    const tw_delegate &d = cfg.delegates[0];
    EXPECT_STREQ(d.id, "ollama-0");
    EXPECT_STREQ(d.kind, "openai");
    EXPECT_STREQ(d.cmd, "");
    EXPECT_STREQ(d.key, "k0");
    EXPECT_EQ(d.prio, 0);
    EXPECT_EQ(d.max_parallel, 1);
    EXPECT_STREQ(d.description, "Ollama, lokales Modell, setzt um statt zu planen");
    EXPECT_STREQ(d.tags, "implement,local,cheap,ollama");
    EXPECT_STREQ(d.model, "gpt-oss:120b");
    // The delegate carries the key itself and names no variable. The exit does it the other way
    // round and names the variable the scan exports.
    EXPECT_STREQ(d.key_env, "");
    std::string endpoint = d.endpoint;
    // rfind from position 0 is a test for a prefix. The suffix compared next is 20 characters
    // long, and the host between the two is left open.
    EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
    EXPECT_EQ(endpoint.substr(endpoint.size() - 20), "/v1/chat/completions");
    ASSERT_EQ(cfg.n_exits, 1u);
    EXPECT_STREQ(cfg.exits[0].id, "ollama-0");
    // Ids count from 0, while labels and exported variables count from 1, so exit ollama-0 is
    // "Ollama 1" and uses TARNWICK_OLLAMA_KEY_1.
    EXPECT_STREQ(cfg.exits[0].label, "Ollama 1");
    EXPECT_EQ(std::string(cfg.exits[0].endpoint), endpoint);
    EXPECT_STREQ(cfg.exits[0].key_env, "TARNWICK_OLLAMA_KEY_1");
    EXPECT_EQ(env("TARNWICK_OLLAMA_KEY_1"), "k0");
    EXPECT_EQ(tw_config_scan_env(nullptr), 0u);
}

TEST(ConfigScanEnv, FamiliesTablesAndOverrides) {
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> vars;
        // How many entries are already in each table before the scan, as a configuration file
        // would leave them.
        size_t preset_delegates, preset_exits;
        size_t added;
        std::vector<std::string> delegate_ids, exit_labels;
        std::function<void(const tw_config &)> check;
    } cases[] = {
        {"gap and out-of-range name", {{"OLLAMA_KEY", ""}, {"OLLAMA_KEY_3", "k3"}, {"OLLAMA_KEY_63", "k63"}}, 0, 0, 1,
         {"ollama-0"}, {"Ollama 1"},
         [](const tw_config &c) {
             // The empty OLLAMA_KEY is skipped like an unset one, so the key numbered 3 is the
             // first one found. It takes the first slot and is exported as number 1; gaps in the
             // numbering are not carried over.
             EXPECT_STREQ(c.delegates[0].key, "k3");
             EXPECT_EQ(env("TARNWICK_OLLAMA_KEY_1"), "k3");
             // Had OLLAMA_KEY_63 been read, its value would have been exported under this name.
             EXPECT_EQ(env("TARNWICK_OLLAMA_KEY_2"), "<unset>");
         }},
        {"after the file's entries", {{"OLLAMA_KEY_0", "k"}}, 2, 1, 1, {"file", "file", "ollama-2"},
         {"file", "Ollama 2"}, [](const tw_config &c) { EXPECT_STREQ(c.exits[1].id, "ollama-1"); }},
        {"claude token", {{"CLAUDE_CODE_OAUTH_TOKEN", "tok"}}, 1, 0, 1, {"file", "claude-1"}, {},
         [](const tw_config &c) {
             const tw_delegate &d = c.delegates[1];
             EXPECT_STREQ(d.kind, "cli");
             EXPECT_STREQ(d.cmd, "claude -p");
             EXPECT_STREQ(d.key, "tok");
             EXPECT_EQ(d.prio, 10);
             EXPECT_EQ(d.max_parallel, 1);
             EXPECT_STREQ(d.endpoint, "");
             EXPECT_STREQ(d.model, "");
             EXPECT_STREQ(d.tags, "plan,design,review,claude");
             EXPECT_STREQ(d.description, "Claude Code, plant und definiert Arbeit");
             // A Claude token yields a delegate only: it adds no exit and is not exported.
             EXPECT_EQ(env("TARNWICK_OLLAMA_KEY_1"), "<unset>");
         }},
        {"ollama before claude", {{"CLAUDE_CODE_OAUTH_TOKEN_5", "t"}, {"OLLAMA_KEY_9", "k"}}, 0, 0, 2,
         {"ollama-0", "claude-1"}, {"Ollama 1"}, nullptr},
        {"endpoint and model overrides", {{"OLLAMA_KEY", "k"}, {"OLLAMA_ENDPOINT", "http://e"}, {"OLLAMA_MODEL", "m"}},
         0, 0, 1, {"ollama-0"}, {"Ollama 1"},
         [](const tw_config &c) {
             // The two override variables reach both the delegate and the exit made from the same
             // key.
             EXPECT_STREQ(c.delegates[0].endpoint, "http://e");
             EXPECT_STREQ(c.delegates[0].model, "m");
             EXPECT_STREQ(c.exits[0].endpoint, "http://e");
             EXPECT_STREQ(c.exits[0].model, "m");
         }},
        {"delegates full", {{"OLLAMA_KEY", "k"}, {"CLAUDE_CODE_OAUTH_TOKEN", "t"}}, 8, 0, 0,
         std::vector<std::string>(8, "file"), {"Ollama 1"},
         [](const tw_config &c) {
             // The tables fill up independently. With no delegate slot free, the key still gets
             // its exit and its exported variable.
             EXPECT_STREQ(c.exits[0].key_env, "TARNWICK_OLLAMA_KEY_1");
             EXPECT_EQ(env("TARNWICK_OLLAMA_KEY_1"), "k");
         }},
        {"nine keys", {}, 0, 0, 8, {}, {}, [](const tw_config &c) {
             for (size_t i = 0; i < 8; ++i) {
                 SCOPED_TRACE(i);
                 EXPECT_EQ(std::string(c.delegates[i].id), "ollama-" + std::to_string(i));
                 EXPECT_EQ(std::string(c.exits[i].label), "Ollama " + std::to_string(i + 1));
                 EXPECT_EQ(std::string(c.exits[i].key_env), "TARNWICK_OLLAMA_KEY_" + std::to_string(i + 1));
                 EXPECT_EQ(env(c.exits[i].key_env), "key" + std::to_string(i));
             }
             // The ninth key fits in neither table but is exported all the same.
             EXPECT_EQ(env("TARNWICK_OLLAMA_KEY_9"), "key8");
         }},
    };
    // Index 6 is the row "nine keys", whose variables are left empty above because they are built
    // in a loop. A row added before it means changing this index.
    for (int i = 0; i < 9; ++i) cases[6].vars.push_back({"OLLAMA_KEY_" + std::to_string(i), "key" + std::to_string(i)});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row and destroyed at its end, so neither the variables set here nor
        // those the scan exports reach the next row.
        CleanEnvironment e;
        // The order of setting does not decide the result: one row sets its Claude token first and
        // still expects the Ollama delegate ahead of it.
        for (const auto &[name, value] : c.vars) e.set(name, value);
        tw_config cfg = fresh();
        // New ids are numbered by slot and not by key. Two entries here make the next delegate
        // ollama-2, while one exit makes the next exit ollama-1 with the label "Ollama 2".
        for (size_t i = 0; i < c.preset_delegates; ++i) std::strcpy(cfg.delegates[cfg.n_delegates++].id, "file");
        for (size_t i = 0; i < c.preset_exits; ++i) std::strcpy(cfg.exits[cfg.n_exits++].label, "file");
        EXPECT_EQ(tw_config_scan_env(&cfg), c.added);
        // Rows that add delegates but list no names skip this comparison. That is the case for
        // "nine keys", whose own check goes through the names.
        if (!c.delegate_ids.empty() || c.added == 0) {
            std::vector<std::string> ids;
            for (size_t i = 0; i < cfg.n_delegates; ++i) ids.push_back(cfg.delegates[i].id);
            EXPECT_EQ(ids, c.delegate_ids);
            std::vector<std::string> labels;
            for (size_t i = 0; i < cfg.n_exits; ++i) labels.push_back(cfg.exits[i].label);
            EXPECT_EQ(labels, c.exit_labels);
        }
        if (c.check) c.check(cfg);
    }
}

} // namespace
