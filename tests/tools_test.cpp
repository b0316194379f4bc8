// The built-in tool set, the argument reader, and the echo, list, search and
// run tools, on real directories and real child processes.
#include <atomic>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <thread>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/json.hpp"
#include "tests/tools_support.hpp"
#include "fixtures/http_server.hpp"
#include "platform/cancel.hpp"
#include "tools/arguments.hpp"
#include "tools/literal.hpp"
#include "tools/run.hpp"
#include "tools/sandbox.hpp"

using twtest::call;
using twtest::json;
using twtest::lines_of;
using twtest::TempDir;
using twtest::write_file;

// The table is compared with the registry by index, so adding, removing or moving a built-in tool
// has to change this list as well.
TEST(BuiltinTools, RegistersSevenInOrderWithFlagsAndValidSchemas) {
    tw_registry registry{};
    ASSERT_EQ(tw_builtin_register(&registry), 0);
    const struct {
        const char *name;
        int flags;
    } want[] = {{"echo", 0}, {"run", TW_TOOL_DESTRUCTIVE}, {"read", 0}, {"write", TW_TOOL_MUTATE},
                {"edit", TW_TOOL_MUTATE}, {"search", 0}, {"list", 0}};
    // This has to be an ASSERT: the loop indexes registry.tools by the table's length, and a
    // shorter registry would be read past its end.
    ASSERT_EQ(tw_registry_count(&registry), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const tw_tool &tool = registry.tools[i];
        SCOPED_TRACE(want[i].name);
        EXPECT_STREQ(tool.name, want[i].name);
        EXPECT_EQ(tool.flags, want[i].flags);
        EXPECT_TRUE(tool.description && *tool.description);
        // Registration alone ties no state to a tool. The sandbox tests below attach a sandbox
        // afterwards and then hand the run handler its user_data.
        EXPECT_EQ(tool.user_data, nullptr);
        // The schema is kept as JSON text, so it has to parse before its members can be looked at;
        // the ASSERT below keeps a null tree out of the lookups.
        tw::JsonTree schema(mcp_parse(tool.schema));
        ASSERT_TRUE(schema) << tool.schema;
        EXPECT_STREQ(mcp_arg_string(schema.get(), "type"), "object");
        EXPECT_NE(mcp_arg(schema.get(), "properties"), nullptr);
    }
    tw_registry_free(&registry);
    EXPECT_EQ(tw_builtin_register(nullptr), -1);
}

// Each case asks for the key "k", first as text, then as bytes, then asks for the refusal. In the
// long broken case the quote stops after 60 characters, the 6 of {"k":" and 54 digits, and three
// dots follow. A broken object with a line feed is cut there and gets the dots too.
TEST(BuiltinTools, ArgumentsAreReadOnce) {
    const char *plain = "just text";
    const struct {
        const char *name;
        const char *arguments;
        // An empty string and no value are different results: {"k":""} yields "", while a number
        // or a missing member yields nullopt, and neither of the two counts as a refusal.
        std::optional<std::string> want;          // nullopt: no value
        const char *refusal = "";                 // what refused() appends
        std::optional<std::string> want_bytes = {}; // when bytes() differs from text()
    } cases[] = {
        {"null arguments", nullptr, std::nullopt},
        {"empty arguments", "", std::nullopt},
        {"plain text is every key", plain, plain},
        {"a text that is no object is plain", "[\"k\"]", "[\"k\"]"},
        {"string member", "{\"k\":\"v\\n\"}", "v\n"},
        {"blanks before the object", " \n{\"k\":\"v\"}", "v"},
        {"empty string member", "{\"k\":\"\"}", ""},
        {"number member", "{\"k\":5}", std::nullopt},
        {"missing member", "{\"other\":\"v\"}", std::nullopt},
        {"broken object is refused", "{\"k\":", std::nullopt, "error: arguments are not valid JSON: {\"k\":"},
        {"a long broken object is quoted in part, on one line",
         "{\"k\":\"0123456789012345678901234567890123456789012345678901234567890123456789", std::nullopt,
         "error: arguments are not valid JSON: {\"k\":\"012345678901234567890123456789012345678901234567890123..."},
        {"only the first line is quoted", "{\"k\":\n\"v\",", std::nullopt,
         "error: arguments are not valid JSON: {\"k\":..."},
        {"a zero byte refuses the text but not the bytes", "{\"k\":\"a\\u0000b\"}", std::nullopt,
         "error: 'k' holds a zero byte", std::string("a\0b", 3)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tw::Arguments args(c.arguments);
        // The lookup comes before refused() because a refusal can depend on the key that was read:
        // the zero byte message names 'k'.
        const char *got = args.text("k");
        EXPECT_EQ(got ? std::optional<std::string>(got) : std::nullopt, c.want);
        std::optional<std::string_view> bytes = args.bytes("k");
        EXPECT_EQ(bytes ? std::optional<std::string>(*bytes) : std::nullopt, c.want_bytes ? c.want_bytes : c.want);
        tw::OwnedBuf out;
        // The return value and the output go together: true with a message, or false with the
        // buffer left empty.
        EXPECT_EQ(args.refused(out.get()), *c.refusal != '\0');
        EXPECT_EQ(out.view(), c.refusal);
    }
    tw::Arguments args(plain);
    // Both sides are const char pointers, so this compares addresses and not contents: a copy of
    // the text would fail.
    EXPECT_EQ(args.text("k"), plain) << "a plain text is returned itself";
}

TEST(BuiltinTools, EveryToolRefusesArgumentsThatAreNotValidJson) {
    TempDir dir;
    // Relative paths such as a.txt resolve here, so a tool that acted on the broken arguments
    // would leave its file in this directory, where the last check looks for it.
    twtest::WorkingDir in(dir.path());
    // Only the closing brace is missing. At 30 characters on one line the text is short enough to
    // be quoted whole, without the dots.
    const std::string cut = "{\"path\":\"a.txt\",\"content\":\"hi\"";
    for (const tw_tool_fn tool :
         {tw::tool_echo, tw::tool_run, tw::tool_read, tw::tool_write, tw::tool_edit, tw::tool_search, tw::tool_list})
        EXPECT_EQ(call(tool, cut), "error: arguments are not valid JSON: " + cut);
    EXPECT_EQ(twtest::entries(dir.path()), std::vector<std::string>{});
}

// A missing or non-string "text" gives empty output rather than an error, and a text that is no
// object is echoed as it stands.
TEST(BuiltinTools, Echo) {
    const struct {
        const char *arguments, *want;
    } cases[] = {
        {"{\"text\":\"hi\"}", "hi"}, {"hello", "hello"}, {"{}", ""}, {"{\"text\":5}", ""}, {"", ""}};
    for (const auto &c : cases) EXPECT_EQ(call(tw::tool_echo, c.arguments), c.want) << c.arguments;
}

TEST(BuiltinTools, ListMarksDirectoriesAndReportsEmptyAndMissing) {
    TempDir dir;
    EXPECT_EQ(call(tw::tool_list, json({{"path", dir.path()}})), "(empty)");

    write_file(dir.file("a"), "x");
    write_file(dir.file(".hidden"), "x");
    ASSERT_EQ(mkdir(dir.file("b").c_str(), 0755), 0);
    // The slash follows the link's target: to-b leads to a directory and is listed as "to-b/". A
    // link whose target is missing is still listed, without a mark.
    ASSERT_EQ(symlink("b", dir.file("to-b").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
    auto lines = lines_of(call(tw::tool_list, json({{"path", dir.path()}})));
    // Directory order is not specified, so the lines are sorted before the comparison.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{".hidden", "a", "b/", "dangling", "to-b/"}));

    std::string missing = dir.file("missing");
    EXPECT_EQ(call(tw::tool_list, json({{"path", missing}})),
              "error: " + missing + ": " + std::strerror(ENOENT));
}

TEST(BuiltinTools, ListStopsAtThreeHundredEntriesWithoutNote) {
    TempDir dir;
    // 500 entries are well over the limit of 300. Which 300 of them appear depends on directory
    // order, so only the count is checked.
    for (int i = 0; i < 500; ++i) write_file(dir.file("f" + std::to_string(i)), "");
    std::string out = call(tw::tool_list, dir.path()); // a plain text is the path
    EXPECT_EQ(lines_of(out).size(), 300u);
    EXPECT_EQ(out.back(), '\n');
    // The names are f0 to f499 and hold no bracket, so a bracket could only come from a note like
    // those the search tool appends.
    EXPECT_EQ(out.find('['), std::string::npos);
}

TEST(BuiltinTools, ListDefaultsToCurrentDirectory) {
    TempDir dir;
    write_file(dir.file("only"), "");
    // Declared after dir and so destroyed before it: the old working directory is back before
    // dir's destructor runs.
    twtest::WorkingDir in(dir.path());
    EXPECT_EQ(call(tw::tool_list, "{}"), "only\n");
}

TEST(BuiltinTools, SearchFindsLinesAndSkipsWhatItMust) {
    TempDir dir;
    const std::string d = dir.path();
    // The last line has no line feed and must be found all the same.
    write_file(d + "/a.txt", "one\nneedle here\nthree needle");
    for (const char *skipped : {"/.git", "/node_modules"}) {
        ASSERT_EQ(mkdir((d + skipped).c_str(), 0755), 0);
        write_file(d + skipped + "/x", "needle\n");
    }
    // 5 << 20 is 5 MiB, above the 4 MiB limit. The needle at the end would show up as a hit if the
    // file were read.
    write_file(d + "/big", std::string(5 << 20, 'x') + "needle\n");
    // Levels: the start directory is 0; files at level 12 are read, deeper not.
    std::string deep = d;
    // One directory more than the search enters: the file in directory 12 is expected below, the
    // one in directory 13 is not.
    for (int level = 1; level <= 13; ++level) {
        deep += "/" + std::to_string(level);
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
        write_file(deep + "/f", "needle " + std::to_string(level) + "\n");
    }
    // A long line arrives in pieces of 2047 bytes; each is matched alone.
    write_file(d + "/long", std::string(2047, 'y') + "needle" + "\n");
    // Files are read in blocks before they are cut into pieces: a hit across
    // a block boundary is found, one behind a zero byte in its piece is not.
    write_file(d + "/blocks", std::string(4090, 'z') + "\nneedle\n");
    // The length is given because the literal holds a zero byte: x, the zero, six letters and the
    // line feed make 9.
    write_file(d + "/zero", std::string("x\0needle\n", 9));

    auto lines = lines_of(call(tw::tool_search, json({{"pattern", "needle"}, {"path", d}})));
    std::sort(lines.begin(), lines.end());
    // The big file is not read, and the output says so.
    std::vector<std::string> want = {d + "/a.txt: needle here", d + "/a.txt: three needle",
                                     d + "/long: needle", d + "/blocks: needle",
                                     "[files larger than 4 MiB skipped: 1]"};
    std::string level_dir = d;
    // Stops at 12 while the tree was built to 13, which is how the depth limit is checked from
    // both sides.
    for (int level = 1; level <= 12; ++level) {
        level_dir += "/" + std::to_string(level);
        want.push_back(level_dir + "/f: needle " + std::to_string(level));
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines, want);

    // With a note after it "(no match)" gets a line feed; alone, as in the last check, it has
    // none.
    EXPECT_EQ(call(tw::tool_search, json({{"pattern", "absent"}, {"path", d}})),
              "(no match)\n[files larger than 4 MiB skipped: 1]\n");
    // A missing pattern and an empty one get the same refusal, so an empty pattern does not match
    // every line.
    EXPECT_EQ(call(tw::tool_search, json({{"path", d}})), "error: 'pattern' is required");
    EXPECT_EQ(call(tw::tool_search, json({{"pattern", ""}, {"path", d}})), "error: 'pattern' is required");
    EXPECT_EQ(call(tw::tool_search, "foo"), "(no match)"); // foo is pattern and directory
}

TEST(BuiltinTools, SearchFollowsNoLinksToDirectories) {
    // The number of links appears in the note, so two different counts show that it is really
    // counted.
    for (int links : {3, 6}) {
        SCOPED_TRACE(std::to_string(links) + " links to the start directory");
        TempDir dir;
        write_file(dir.file("a"), "needle\n");
        // A link to a file is read like the file, so the same line is reported twice, once under
        // each name.
        ASSERT_EQ(symlink("a", dir.file("to-a").c_str()), 0);
        // Each link points back to the directory it sits in, so following it would find the same
        // files again, one path level deeper each time.
        for (int i = 0; i < links; ++i) ASSERT_EQ(symlink(".", dir.file("loop" + std::to_string(i)).c_str()), 0);
        auto lines = lines_of(call(tw::tool_search, json({{"pattern", "needle"}, {"path", dir.path()}})));
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(lines, (std::vector<std::string>{dir.file("a") + ": needle", dir.file("to-a") + ": needle",
                                                   "[symbolic links to directories not followed: " +
                                                       std::to_string(links) + "]"}));
        EXPECT_EQ(call(tw::tool_search, json({{"pattern", "absent"}, {"path", dir.path()}})),
                  "(no match)\n[symbolic links to directories not followed: " + std::to_string(links) + "]\n");
    }
    // The process's own descriptors are links too, and none is opened.
    if (twtest::descriptor_links_refused()) {
        // Only the first line is compared, because notes may follow it and their content depends
        // on what the process has open.
        EXPECT_EQ(lines_of(call(tw::tool_search, json({{"pattern", "needle"}, {"path", "/proc/self/fd"}})))[0],
                  "(no match)");
    }
}

TEST(BuiltinTools, SearchStopsAtHundredHits) {
    TempDir dir;
    write_file(dir.file("many"), twtest::numbered_lines(150, "hit "));
    std::string out = call(tw::tool_search, json({{"pattern", "hit"}, {"path", dir.path()}}));
    auto lines = lines_of(out);
    // 100 hits and the note line, although the file holds 150 matching lines.
    ASSERT_EQ(lines.size(), 101u);
    EXPECT_EQ(lines[99], dir.file("many") + ": hit 100");
    // The note with its line feed is 27 characters long, so this compares the very end of the
    // output.
    EXPECT_EQ(out.substr(out.size() - 27), "[stopped at the hit limit]\n");
}

TEST(BuiltinTools, SearchMatchesLinesInPieces) {
    // Exactly one full piece, so whatever follows it on the same line starts the next one. In the
    // case of a match across the cut, 2044 y bytes leave room for "nee", and "dle" lands in the
    // second piece, so neither piece matches. A line feed counts towards the 2047: after 2046 y
    // bytes it still fits, after 2047 it becomes a piece of its own, shown as an empty text.
    const std::string run_of_y(2047, 'y');
    const struct {
        const char *name;
        std::string content, pattern;
        // A piece is listed once however often the pattern occurs in it, and without its line
        // feed. A zero byte ends both what is matched and what is shown.
        std::vector<std::string> want; // the hit pieces as shown, in order
    } cases[] = {
        {"hit in the second piece", run_of_y + "a needle\n", "needle", {"a needle"}},
        {"match across the cut", std::string(2044, 'y') + "needle\n", "needle", {}},
        {"one piece per hit", "needle needle\n" + run_of_y + "needle", "needle", {"needle needle", "needle"}},
        {"line of exactly one piece", std::string(2046, 'y') + "\nneedle\n", "needle", {"needle"}},
        {"line feed alone as a piece", run_of_y + "\n", "\n", {""}},
        {"pattern across a line end", "one\ntwo\n", "e\nt", {}},
        {"shown up to a zero byte", std::string("a needle\0tail\n", 14), "needle", {"a needle"}},
        {"matched up to a zero byte", std::string("tail\0needle\nneedle", 18), "needle", {"needle"}},
        {"one byte", "x\nabc\nc", "c", {"abc", "c"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file("f"), c.content);
        // Each hit is printed with a line feed, even when the file's last line lacks one.
        std::string want;
        for (const auto &piece : c.want) want += dir.file("f") + ": " + piece + "\n";
        EXPECT_EQ(call(tw::tool_search, json({{"pattern", c.pattern}, {"path", dir.path()}})),
                  want.empty() ? "(no match)" : want);
    }
}

TEST(BuiltinTools, SearchReportsInWalkOrderAndNotesOnlyWhatItReached) {
    // Enough files for every searching thread, one hit each, with big files
    // and links to folders among them, in several folders.
    TempDir dir;
    const std::string big(5 << 20, 'x');
    // Four folders of 40 files give 160 possible hits, so the limit of 100 falls inside the third
    // folder walked, whatever the order.
    for (int d = 0; d < 4; ++d) {
        const std::string sub = dir.file("d" + std::to_string(d));
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        for (int f = 0; f < 40; ++f) {
            const std::string name = sub + "/f" + std::to_string(f);
            // The hit is on the second line, which is the line the reference walk below picks from
            // each file.
            write_file(name, "x\nhit " + std::to_string(d) + " " + std::to_string(f) + "\n");
            // Matches f = 4, 19 and 34, in the first two folders only: 6 big files in all.
            if (f % 15 == 4 && d < 2) write_file(name + "-big", big + "hit\n");
            // Matches f = 2, 13, 24 and 35 in each folder: 16 links in all.
            if (f % 11 == 2) {
                ASSERT_EQ(symlink(".", (name + "-link").c_str()), 0);
            }
        }
    }
    // What one thread walking depth first in directory order reports.
    std::vector<std::string> hits;
    int big_files = 0, links = 0;
    // A std::function, because the lambda calls itself by name for subfolders. The counters and
    // hits are shared by all levels through the reference capture.
    std::function<void(const std::string &)> walk = [&](const std::string &folder) {
        DIR *listing = opendir(folder.c_str());
        ASSERT_NE(listing, nullptr);
        // The expected order is the order readdir returns, so the tree must not change between
        // this walk and the searches below.
        while (const dirent *e = readdir(listing)) {
            const std::string name = e->d_name, path = folder + "/" + name;
            struct stat st;
            // Once there are 100 hits the remaining entries are passed over before they are
            // classified, so big files and links behind the last hit are not counted. The tool has
            // to leave them out of its notes too.
            if (name == "." || name == ".." || hits.size() == 100 || lstat(path.c_str(), &st) != 0) continue;
            // lstat describes the link itself, so this branch sees links before they could be
            // taken for directories.
            if (S_ISLNK(st.st_mode)) ++links;
            else if (S_ISDIR(st.st_mode)) walk(path);
            else if (st.st_size > (4 << 20)) ++big_files;
            else hits.push_back(path + ": " + lines_of(twtest::read_file(path))[1]);
        }
        closedir(listing);
    };
    walk(dir.path());
    ASSERT_EQ(hits.size(), 100u);
    // The product is zero if either count is, and then the expected text below would name a note
    // with a count of 0.
    ASSERT_GT(big_files * links, 0); // the walk met both before it stopped
    std::string want;
    for (const auto &hit : hits) want += hit + "\n";
    // The notes have a fixed order: the hit limit, then big files, then links.
    want += "[stopped at the hit limit]\n[files larger than 4 MiB skipped: " + std::to_string(big_files) +
            "]\n[symbolic links to directories not followed: " + std::to_string(links) + "]\n";
    // Repeated because thread timing can differ between runs, while the output must not.
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(call(tw::tool_search, json({{"pattern", "hit"}, {"path", dir.path()}})), want);
}

TEST(BuiltinTools, LiteralFindsTheFirstOccurrenceWhereverItSits) {
    const std::vector<std::string> texts = {"q", "xq", "needle", "a-rare-pair-kw", std::string(33, 'k') + "z"};
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        const tw::Literal literal(text);
        for (std::size_t at = 0; at < 70; ++at) {
            // Filler that holds every byte of the text but never all of it.
            std::string block(at, text.back() == 'q' ? 'x' : text[0]);
            // The second copy follows after 0 to 18 blanks, so a search that returns any
            // occurrence but the first is caught.
            block += text + std::string(at % 19, ' ') + text;
            const char *found = literal.find(block.data(), block.data() + block.size());
            EXPECT_EQ(found, block.data() + block.find(text)) << at;
            // One byte short of the first occurrence's end, only earlier ones count.
            const char *cut = block.data() + block.find(text) + text.size() - 1;
            // For "needle" at 3 the cut is at 3 + 6 - 1 = 8, so the range holds "nnnneedl". The
            // missing letter lies just behind the end, and a search that reads beyond it would
            // report a match.
            EXPECT_EQ(literal.find(block.data(), cut), nullptr) << at;
            // An empty range gives null too.
            EXPECT_EQ(literal.find(cut, cut), nullptr);
        }
    }
}

// The result is the command's output, then a line feed, then the status in brackets, so "hi\n" is
// followed by an empty line. Both streams share one output in the order written, a zero byte is
// shown as a backslash and a 0, and a carriage return is kept. An error has no status line.
TEST(BuiltinTools, RunReportsOutputAndHowTheCommandEnded) {
    const struct {
        const char *command, *want;
    } cases[] = {
        {"echo hi", "hi\n\n[exit status 0]"},
        {"exit 3", "\n[exit status 3]"},
        {"echo only-stderr >&2", "only-stderr\n\n[exit status 0]"},
        {"echo out; echo err >&2; echo out", "out\nerr\nout\n\n[exit status 0]"},
        {"printf 'a\\0b'", "a\\0b\n[exit status 0]"},
        {"read line; echo \"read '$line'\"", "read ''\n\n[exit status 0]"}, // nothing to read
        {"printf 'a\\r\\nb'; kill -9 $$", "a\r\nb\n[killed by signal 9]"},
        {"", "error: empty command"},
    };
    for (const auto &c : cases) EXPECT_EQ(call(tw::tool_run, json({{"command", c.command}})), c.want) << c.command;
    EXPECT_EQ(call(tw::tool_run, "echo plain"), "plain\n\n[exit status 0]");
    // An object without "command" is treated like an empty command.
    EXPECT_EQ(call(tw::tool_run, "{}"), "error: empty command");

    const std::string bad_timeout = "error: 'timeout' must be a number of seconds from 1 to 600";
    // Values just outside the range on both sides, and two of the wrong type: a number in quotes
    // is not converted, and null does not stand for the default.
    for (const char *timeout : {"0", "0.5", "601", "\"30\"", "null"})
        EXPECT_EQ(call(tw::tool_run, std::string("{\"command\":\"echo hi\",\"timeout\":") + timeout + "}"),
                  bad_timeout)
            << timeout;
    // The upper bound itself is accepted.
    EXPECT_EQ(call(tw::tool_run, "{\"command\":\"echo hi\",\"timeout\":600}"), "hi\n\n[exit status 0]");
}

namespace {

// Calls run_command directly instead of the tool's handler, so that a test can shorten the limits.
// The result is 0 even when the command is killed; how it ended is told in the output only.
std::string run_under(const tw::CommandLimits &limits, const std::string &command) {
    tw::OwnedBuf out;
    EXPECT_EQ(tw_buf_init(out.get()), 0);
    EXPECT_EQ(tw::run_command(json({{"command", command}}).c_str(), out.get(), limits), 0);
    return std::string(out.view());
}

} // namespace

TEST(BuiltinTools, RunReturnsWhenTheShellEnds) {
    tw::CommandLimits limits;
    // 50 ms is what the message below prints as 0.05 s, so the two have to change together.
    limits.holder_grace_ms = 50;
    // A background job still holding the output is killed after the grace.
    std::string out = run_under(limits, "sleep 30 & echo $!");
    // The shell prints the job's process id as its first line, and stoi stops at the line feed
    // behind it.
    const pid_t holder = std::stoi(out);
    EXPECT_EQ(out.substr(out.find('\n')),
              "\n\n[the command ended, but processes it left running still held its output after 0.05 s and were "
              "killed]\n[exit status 0]");
    // Polled, since a killed process may take a moment to disappear.
    EXPECT_TRUE(twtest::eventually([&] { return !twtest::process_running(holder); })) << "the holder still runs";

    // One that let go of the output is left to run, as a started server is.
    out = run_under(limits, "sleep 30 >/dev/null 2>&1 & echo $!");
    const pid_t server = std::stoi(out);
    EXPECT_EQ(out.substr(out.find('\n')), "\n\n[exit status 0]");
    EXPECT_TRUE(twtest::process_running(server));
    // The tool left this process running on purpose, so the test has to end it itself.
    kill(server, SIGKILL);
}

TEST(BuiltinTools, RunStopsAtItsTimeLimit) {
    tw::CommandLimits limits;
    // Shown as "0.2 s" in the expected note; the commands below sleep for 30 s, so only the limit
    // can end them in time.
    limits.default_ms = 200;
    const std::string stopped = "\n[stopped at the time limit of 0.2 s]\n[killed by signal 9]";
    EXPECT_EQ(run_under(limits, "sleep 30"), stopped);
    // A shell that closed its output is still held to the limit, and so is
    // one that lost its reader at the cap.
    EXPECT_EQ(run_under(limits, "exec >/dev/null 2>&1; sleep 30"), stopped);
    // 2000000 bytes exceed the 1 MiB cap of 1048576. tr turns the zero bytes into x, as a zero
    // byte would be shown as two characters.
    std::string out = run_under(limits, "head -c 2000000 /dev/zero | tr '\\0' x; sleep 30");
    // The x bytes are cut off here, which leaves the notes in their order: truncation, time limit,
    // signal.
    EXPECT_EQ(out.substr(out.find("\n[")), "\n[output truncated at 1 MiB]" + stopped);
}

TEST(BuiltinTools, RunEndsWhenTheOperatorCancels) {
    TempDir dir;
    int flag = 0;
    // The flag is a local variable, so it has to be unset again before this function returns.
    tw::set_cancel_flag(&flag);
    std::thread operator_([&] {
        // Waits for the file the command creates first, so the cancel meets a running command and
        // not one yet to start.
        twtest::eventually([&] { return twtest::file_exists(dir.file("started")); });
        // The flag is a plain int that another thread may be reading, hence the atomic store.
        std::atomic_ref<int>(flag).store(1);
    });
    std::string out = call(tw::tool_run, json({{"command", "touch " + dir.file("started") + "; sleep 30"}}));
    // The thread refers to flag and dir, so it has to finish before either goes away.
    operator_.join();
    tw::set_cancel_flag(nullptr);
    EXPECT_EQ(out, "\n[cancelled]\n[killed by signal 9]");
}

TEST(BuiltinTools, RunKeepsAboutOneMebibyte) {
    // 3145728 bytes are 3 MiB, three times what is kept.
    std::string out = call(tw::tool_run, json({{"command", "yes 0123456789abcdef | head -c 3145728"}}));
    const std::string note = "\n[output truncated at 1 MiB]";
    // The kept output starts at 0, so the note's position is also its length.
    std::size_t at = out.find(note);
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, 1048576u);
    // The cap may be passed by up to 4096 bytes; the output is not cut at exactly 1 MiB.
    EXPECT_LE(at, 1048576u + 4096u);
    // The writer loses its reader: a broken pipe, seen directly or through
    // the shell's status.
    std::string status = out.substr(at + note.size());
    // 141 is 128 + 13, the way a shell reports a child that died of signal 13.
    EXPECT_TRUE(status == "\n[killed by signal 13]" || status == "\n[exit status 141]") << status;
}

namespace {

// The run tool of a fresh registry, confined by sandbox.
std::string run_in(tw_sandbox *sandbox, const std::string &command) {
    tw_registry registry{};
    EXPECT_EQ(tw_builtin_register(&registry), 0);
    // Attaching works on the registered tools, so it comes after registration and before the run
    // tool is looked up.
    EXPECT_EQ(tw_sandbox_attach(sandbox, &registry), 0);
    const tw_tool *run = tw_registry_find(&registry, "run");
    tw::OwnedBuf out;
    EXPECT_EQ(tw_buf_init(out.get()), 0);
    EXPECT_EQ(run->handler(json({{"command", command}}).c_str(), out.get(), run->user_data), 0);
    // Only the registry is freed. The sandbox stays with the caller, who can pass it in again for
    // another command.
    tw_registry_free(&registry);
    return std::string(out.view());
}

} // namespace

TEST(BuiltinTools, RunConfinesCommandsToTheSandboxMode) {
    if (tw_sandbox_abi() == 0) GTEST_SKIP() << "this kernel has no Landlock (or valgrind does not know it)";
    TempDir base;
    // Four siblings, none inside another, so a permission for one cannot cover the next by
    // accident.
    const std::string work = base.file("work"), tmp = base.file("tmp"), session = base.file("session"),
                      outside = base.file("outside");
    for (const std::string &dir : {work, tmp, session, outside}) ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
    write_file(outside + "/keep", "kept\n");
    // In place before any sandbox is created, so that the temporary directory the cases write to
    // is this one.
    twtest::EnvGuard tmpdir("TMPDIR", tmp);
    // The working directory is the tree that the workspace mode lets commands write to.
    twtest::WorkingDir in(work);
    // Runs in the test process, outside any sandbox, so a refused connect is due to the command's
    // own confinement.
    twtest::HttpServer server;
    server.set_handler([](const twtest::HttpRequest &) { return twtest::HttpReply::text(200, "pong"); });
    // -sS hides the progress display but keeps the error message, which the refused cases look
    // for.
    const std::string connect = "curl -sS -m 10 " + server.url("/");
    // Landlock's rules cover TCP only: this one the seccomp filter refuses.
    const std::string udp = "bash -c 'echo x >/dev/udp/127.0.0.1/9'";
    const int workspace = TW_SANDBOX_WORKSPACE, read_only = TW_SANDBOX_READ_ONLY, none = TW_SANDBOX_NONE;
    const struct {
        const char *name;
        int mode;
        int network;
        std::string command;
        const char *refusal; // what the refused command says; nullptr: allowed
    } cases[] = {
        {"workspace: writes inside the tree", workspace, 0, "echo x >inside && mkdir d && mv inside d/ && rm -r d",
         nullptr},
        {"workspace: writes in the temporary directory", workspace, 0, "echo x >" + tmp + "/t", nullptr},
        {"workspace: writes in the session directory", workspace, 0, "echo x >" + session + "/s", nullptr},
        {"workspace: discards into /dev/null", workspace, 0, "echo x >/dev/null", nullptr},
        {"workspace: reads outside", workspace, 0, "cat " + outside + "/keep", nullptr},
        {"workspace: refuses a write outside", workspace, 0, "echo x >" + outside + "/o", "Permission denied"},
        {"workspace: refuses removing outside", workspace, 0, "rm -rf " + outside + "/keep", "Permission denied"},
        {"workspace: refuses a loopback connect", workspace, 0, connect, "Couldn't connect"},
        {"workspace: refuses a UDP socket", workspace, 0, udp, "Permission denied"},
        {"workspace, network on: connects", workspace, 1, connect, nullptr},
        {"workspace, network on: sends UDP", workspace, 1, udp, nullptr},
        {"read-only: refuses a write inside the tree", read_only, 0, "echo x >inside", "Permission denied"},
        {"read-only: writes in the temporary directory", read_only, 0, "echo x >" + tmp + "/r", nullptr},
        {"read-only: refuses a loopback connect", read_only, 0, connect, "Couldn't connect"},
        {"none: writes outside", none, 0, "echo x >" + outside + "/n", nullptr},
        {"none: connects", none, 0, connect, nullptr},
    };
    // Only the start of the note is compared, since the rest may vary with the mode.
    const std::string refused_note = "\n[the sandbox (";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tw_sandbox *sandbox = tw_sandbox_new(c.mode, c.network, session.c_str());
        ASSERT_NE(sandbox, nullptr);
        std::string out = run_in(sandbox, c.command);
        tw_sandbox_free(sandbox);
        if (!c.refusal) {
            // Takes the text after the last line feed, which is the status line, since that one
            // ends without a line feed.
            EXPECT_EQ(out.substr(out.rfind('\n') + 1), "[exit status 0]") << out;
            EXPECT_EQ(out.find(refused_note), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find(c.refusal), std::string::npos) << out;
            EXPECT_NE(out.find(refused_note), std::string::npos) << out;
        }
    }
    // The commands' messages alone do not prove that nothing happened, so the files are checked as
    // well. The first case removes its own "inside" along with d, so one found here would come
    // from the read-only case.
    EXPECT_EQ(twtest::read_file(outside + "/keep"), "kept\n");
    EXPECT_FALSE(twtest::file_exists(outside + "/o"));
    EXPECT_FALSE(twtest::file_exists(work + "/inside"));
}

TEST(BuiltinTools, RunToolDescriptionNamesTheSandboxMode) {
    const struct {
        int mode;
        int network;
        const char *landlock_says;
    } cases[] = {
        {TW_SANDBOX_WORKSPACE, 0, "(workspace)"},
        {TW_SANDBOX_READ_ONLY, 1, "(read-only)"},
        {TW_SANDBOX_NONE, 0, "without a sandbox"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        tw_sandbox *sandbox = tw_sandbox_new(c.mode, c.network, nullptr);
        tw_registry registry{};
        ASSERT_EQ(tw_builtin_register(&registry), 0);
        ASSERT_EQ(tw_sandbox_attach(sandbox, &registry), 0);
        std::string description = tw_registry_find(&registry, "run")->description;
        // rfind with position 0 can match only at the start, so this checks that the description
        // begins with the common text and the sandbox's part is added behind it.
        EXPECT_EQ(description.rfind(tw::run_description, 0), 0u);
        // On a kernel without Landlock the two confining modes must say so instead of naming a
        // mode that is not enforced; the mode without a sandbox reads the same everywhere.
        const bool confined = c.mode != TW_SANDBOX_NONE && tw_sandbox_abi() > 0;
        EXPECT_NE(description.find(confined || c.mode == TW_SANDBOX_NONE ? c.landlock_says : "no Landlock"),
                  std::string::npos)
            << description;
        // The registry goes first, as its run tool is still tied to the sandbox.
        tw_registry_free(&registry);
        tw_sandbox_free(sandbox);
    }
    // An unknown mode gives no sandbox instead of falling back to a known one.
    EXPECT_EQ(tw_sandbox_new(7, 0, nullptr), nullptr);
    tw_registry empty{};
    EXPECT_EQ(tw_sandbox_attach(nullptr, &empty), -1);
}

// On a kernel without Landlock the commands the user confirms one by one run
// unconfined, and a strict sandbox (autonomy) refuses them all.
TEST(BuiltinTools, RunWithoutLandlockRefusesOnlyWhenStrict) {
    TempDir dir;
    twtest::WorkingDir in(dir.path());
    tw_sandbox *sandbox = tw_sandbox_new(TW_SANDBOX_WORKSPACE, 0, nullptr);
    ASSERT_NE(sandbox, nullptr);
    // Set by hand so that this case can be checked on a kernel that does have Landlock.
    sandbox->abi = 0; // as such a kernel reports it
    // Strictness is off unless it is asked for, so the command runs here.
    EXPECT_EQ(run_in(sandbox, "echo ran"), "ran\n\n[exit status 0]");
    tw_sandbox_set_strict(sandbox, 1);
    // The command would leave a file in the working directory, so the check below can tell a real
    // refusal from a message printed after the command ran.
    EXPECT_EQ(run_in(sandbox, "touch ran"),
              "error: refused: this kernel has no Landlock, so the command cannot run in the sandbox; the user can "
              "allow unconfined commands by starting tarnwick with --sandbox none");
    EXPECT_FALSE(twtest::file_exists(dir.file("ran")));
    tw_sandbox_free(sandbox);
}
