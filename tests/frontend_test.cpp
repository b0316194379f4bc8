// The tarnwick executable through real runs of build/tarnwick: options,
// one-shot answers against a loopback chat endpoint, configuration
// precedence, refusal of flagged tools, transcripts and run logs, and the cli
// transport plugin.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <regex>

#include "fixtures/run.hpp"
#include "frontend_support.hpp"

using fronttest::answer_reply;
using fronttest::Ran;
using fronttest::run_tarnwick;
using fronttest::sse_delta;
using fronttest::tool_reply;

namespace {

// Every line of standard error is a status line.
void expect_status_lines(const Ran &run, const std::string &name) {
    // at stands on the first byte of a line throughout: it starts at 0 and moves to one past each
    // newline, or to the end of the text when the last line has none. An empty standard error
    // therefore passes, so callers that expect a certain line look for it themselves.
    std::size_t at = 0;
    while (at < run.err.size()) {
        // 10 is the length of "tarnwick: ". A shorter line, even an empty one, pulls its newline
        // into the comparison or runs out of text and so counts as a mismatch.
        EXPECT_EQ(run.err.compare(at, 10, "tarnwick: "), 0) << name << ": " << run.err;
        std::size_t lf = run.err.find('\n', at);
        at = lf == std::string::npos ? run.err.size() : lf + 1;
    }
}

TEST(Frontend, HelpListsEveryOption) {
    twtest::TempDir dir;
    Ran run = run_tarnwick(dir, {"--help"});
    EXPECT_EQ(run.code, 0);
    // The two spaces before and the one after tie the match to an entry of the option table, with
    // its value name spelled as here and text following it, rather than to a mention inside a
    // sentence.
    for (const char *option : {"-p TEXT", "--no-config", "--config PATH", "--endpoint URL", "--model NAME",
                               "--api-key-env VAR", "--transport NAME", "--plugin PATH", "--max-bytes N",
                               "--steps N", "--autonomous", "--version", "--help"})
        EXPECT_NE(run.out.find(std::string("  ") + option + " "), std::string::npos) << option;
    run = run_tarnwick(dir, {"--version"});
    EXPECT_EQ(run.code, 0);
    // rfind with position 0 can only match at the very start, so this asks whether the output
    // begins with the text. The same idiom serves as the prefix test in the rest of the tests.
    EXPECT_EQ(run.out.rfind("tarnwick ", 0), 0u);
}

// The manual page and the completion script are written from the option
// table of --help: every option the help lists is in both, and the
// completion offers options and the ids of the sessions kept under HOME.
TEST(Frontend, ManualAndCompletionKnowEveryOptionOfTheHelp) {
    twtest::TempDir dir;
    Ran help = run_tarnwick(dir, {"--help"});
    Ran man = run_tarnwick(dir, {"--man"});
    Ran completion = run_tarnwick(dir, {"--completion", "bash"});
    ASSERT_EQ(man.code, 0) << man.err;
    ASSERT_EQ(completion.code, 0) << completion.err;
    EXPECT_EQ(man.out.rfind(".TH TARNWICK 1 ", 0), 0u) << man.out.substr(0, 80);
    // Captures the option that opens a help line: a newline, two spaces, a dash, then lower-case
    // letters and dashes. "  --config PATH" gives "--config" and "  -p TEXT" gives "-p", since the
    // match stops at the space before the value name.
    std::regex option_line("\n  (-[-a-z]+)");
    std::size_t options = 0;
    for (std::sregex_iterator it(help.out.begin(), help.out.end(), option_line), end; it != end; ++it, ++options) {
        const std::string name = (*it)[1];
        // The manual page sets options in bold with their hyphens escaped, so "--no-config" is
        // looked for as \fB\-\-no\-config\fR.
        EXPECT_NE(man.out.find("\\fB" + std::regex_replace(name, std::regex("-"), "\\-") + "\\fR"),
                  std::string::npos)
            << name;
        // The leading space keeps a short option from being found inside a long one: "-p" occurs
        // in "--plugin", but " -p" does not occur in " --plugin".
        EXPECT_NE(completion.out.find(" " + name), std::string::npos) << name;
    }
    // Guards the loop above: if the layout of the help changed and the pattern matched nothing,
    // the loop would check nothing and still pass.
    EXPECT_GT(options, 20u);
    // bash is the one shell accepted here; another name is refused with 2, the code of a bad
    // command line.
    EXPECT_EQ(run_tarnwick(dir, {"--completion", "zsh"}).code, 2);

    const std::string script = dir.file("tarnwick.bash");
    twtest::write_file(script, completion.out);
    // mkdir fails when the folder exists, so the assertion also shows that the runs above, which
    // had no task, left no session folder under HOME.
    ASSERT_EQ(::mkdir((dir.path() + "/.tarnwick").c_str(), 0700), 0);
    // The session file can be empty because the completion needs just its name: the id offered
    // below is that name without ".jsonl".
    twtest::write_file(dir.path() + "/.tarnwick/sess-20261225-010203-abcd.jsonl", "");
    // Plays the part of the interactive shell. Inside bash -c, $0 is the script and $1 the typed
    // line; the unquoted ($1) splits the line into COMP_WORDS, and COMP_CWORD is the index of the
    // last word. "tarnwick --resume s" gives three words and index 2, so "s" is the word being
    // completed. The candidates come back joined by spaces.
    auto complete = [&](const std::string &line) {
        tw::SpawnOptions o;
        o.argv = {"bash", "-c",
                  "source \"$0\"; COMP_WORDS=($1); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tarnwick; "
                  "echo \"${COMPREPLY[*]}\"",
                  script, line};
        // HOME has to be the test's directory here too, or the ids offered would come from the
        // sessions of whoever runs the suite.
        o.extra_env = {"HOME=" + dir.path()};
        return twtest::run_to_end(o).output;
    };
    // Comparing the whole output also excludes further candidates, which would show up after a
    // space.
    EXPECT_EQ(complete("tarnwick --resu"), "--resume\n");
    EXPECT_EQ(complete("tarnwick --resume s"), "sess-20261225-010203-abcd\n");
}

// One command line that must be refused. message is the whole of standard error, newline included;
// name only labels a failed check.
struct RefusalCase {
    const char *name;
    std::vector<std::string> args;
    int code;
    const char *message;
};

TEST(Frontend, RefusesBadCommandLines) {
    // The value names in these messages are those of the help: -p as the last argument has nothing
    // after it and is reported as needing TEXT. The cases with -p hi give a task, so that what is
    // refused is the configuration and not a missing task.
    const RefusalCase cases[] = {
        {"unknown_option", {"--bogus"}, 2, "tarnwick: unknown option '--bogus' (see --help)\n"},
        {"missing_value", {"--no-config", "-p"}, 2, "tarnwick: -p needs TEXT\n"},
        {"bad_number", {"--steps", "ten"}, 2, "tarnwick: --steps: not a number: 'ten'\n"},
        {"stray_argument", {"hello"}, 2, "tarnwick: unexpected argument 'hello' (see --help)\n"},
        {"nothing_to_talk_to", {"--no-config", "-p", "hi"}, 2,
         "tarnwick: nothing to talk to: set endpoint and model (or transport) in the configuration, or "
         "pass --endpoint URL --model NAME or --transport NAME\n"},
        {"missing_config_file", {"--config", "/nonexistent/tw.conf", "-p", "hi"}, 2,
         "tarnwick: config: /nonexistent/tw.conf: not found\n"},
    };
    for (const auto &c : cases) {
        twtest::TempDir dir;
        Ran run = run_tarnwick(dir, c.args);
        EXPECT_EQ(run.code, c.code) << c.name;
        // Equality, not a search: the refusal is this one line and nothing else, and standard
        // output stays empty so that a pipe does not take an error for an answer.
        EXPECT_EQ(run.err, c.message) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
    }
}

// Settings that cannot work are named, with where they came from, before
// anything is sent.
TEST(Frontend, BadSettingsAreNamedBeforeAnyRequest) {
    // One server is shared by all the cases and has no reply queued, because none of the runs may
    // reach it; the count is checked once, after the loop.
    twtest::HttpServer server;
    const std::string endpoint = server.url("/v1/chat/completions");
    const std::string base = server.url("/v1");
    struct {
        const char *name;
        std::string file; // the configuration; its lines are counted in the message
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"endpoint_without_model", "endpoint = " + endpoint + "\n", {"-p", "hi"},
         "endpoint (CONF:1) needs a model: set model in the configuration or pass --model NAME"},
        {"key_variable_unset", "model = m\napi_key_env = TW_NO_SUCH_KEY\n", {"--endpoint", endpoint, "-p", "hi"},
         "api_key_env (CONF:2) names TW_NO_SUCH_KEY, which is not set in the environment"},
        {"key_flag_unset", "", {"--endpoint", endpoint, "--model", "m", "--api-key-env", "TW_NO_SUCH_KEY", "-p", "hi"},
         "api_key_env (--api-key-env) names TW_NO_SUCH_KEY, which is not set in the environment"},
        {"empty_task", "", {"--endpoint", endpoint, "--model", "m", "-p", " "},
         "nothing to do: the task given with -p is empty"},
        {"unknown_theme", "# mine\nmodel = m\ntheme = Nope\n", {"--endpoint", endpoint, "-p", "hi"},
         "theme (CONF:3): there is no palette 'Nope'; tarnwick --list-themes shows them"},
        {"base_url", "model = m\n", {"--endpoint", base, "-p", "hi"},
         "endpoint (--endpoint) is a base URL: the full chat-completions URL is needed, e.g. " + endpoint},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        twtest::TempDir dir;
        const std::string conf = dir.file("tw.conf");
        // The file is written even when the case has no settings, because --config with a missing
        // file is refused by itself and would hide the message under test.
        twtest::write_file(conf, c.file);
        std::vector<std::string> args = {"--config", conf};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Ran run = run_tarnwick(dir, args);
        EXPECT_EQ(run.code, 2);
        // Puts the real path in place of CONF before comparing, so "theme (CONF:3)" becomes "theme
        // (" and the path with ":3)". Standard error must be exactly that line.
        EXPECT_EQ(run.err, "tarnwick: " + std::regex_replace(c.message, std::regex("CONF"), conf) + "\n");
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(Frontend, OneShotAnswersAndKeepsTranscriptAndLog) {
    twtest::TempDir dir;
    twtest::HttpServer server;
    // Replies queued with push go out in the order of the requests. A single one is enough here,
    // as the answer needs no tool call.
    server.push(answer_reply("hello there"));
    // The key goes by name: --api-key-env gives the variable and the environment list its value,
    // so the value itself never stands on the command line.
    Ran run = run_tarnwick(dir,
                           {"--no-config", "--endpoint", server.url("/v1/chat/completions"), "--model", "m1",
                            "--api-key-env", "MY_KEY", "-p", "say hi"},
                           {"MY_KEY=sekrit-42"});
    EXPECT_EQ(run.code, 0) << run.err;
    // The reply has no newline at its end; the program adds one after the answer.
    EXPECT_EQ(run.out, "hello there\n");
    expect_status_lines(run, "answer");
    // The status lines must not show the key, although the request checked below carried it in its
    // header.
    EXPECT_EQ(run.err.find("sekrit-42"), std::string::npos);
    auto requests = server.requests();
    // An assertion rather than an expectation, because the lines after it index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sekrit-42");
    EXPECT_NE(requests[0].body.find("\"model\":\"m1\""), std::string::npos);
    EXPECT_EQ(fronttest::last_message(requests[0].body, "user"), "say hi");
    EXPECT_TRUE(fronttest::last_message(requests[0].body, "system").has_value());

    const std::string sessions = dir.file(".tarnwick");
    std::string transcript;
    // Picks the session file by its prefix and suffix. The size test comes before the substr
    // because size() - 6 on a shorter name would wrap around and make substr throw. If no name
    // fits, transcript stays empty and the comparison below fails.
    for (const auto &name : twtest::names_in(sessions))
        if (name.rfind("sess-", 0) == 0 && name.size() > 6 && name.substr(name.size() - 6) == ".jsonl")
            transcript = twtest::read_file(sessions + "/" + name);
    // The transcript holds the conversation only, one JSON object to a line. The system message,
    // which was sent, is not in it.
    EXPECT_EQ(transcript, "{\"role\":\"user\",\"text\":\"say hi\"}\n{\"role\":\"assistant\",\"text\":\"hello there\"}\n");
    auto logs = twtest::names_in(sessions + "/logs");
    // One run leaves one folder under logs, and its name is not known beforehand, so it is taken
    // from the listing.
    ASSERT_EQ(logs.size(), 1u);
    std::string wire = twtest::read_file(sessions + "/logs/" + logs[0] + "/wire.jsonl");
    // Finding a request first shows that the log was really filled; in an empty file the search
    // for the key below would prove nothing.
    EXPECT_NE(wire.find("\"dir\":\"request\""), std::string::npos);
    EXPECT_EQ(wire.find("sekrit-42"), std::string::npos);
}

TEST(Frontend, FailedRunExitsOne) {
    twtest::TempDir dir;
    twtest::HttpServer server;
    // The one scripted reply fails with status 500 and a provider message, "no". Both must come
    // out in the status line, in the form "transport status 500: no", and the run ends with 1, not
    // with the 2 of a refused start.
    server.push(twtest::HttpReply::json("{\"error\":{\"message\":\"no\"}}", 500));
    Ran run = run_tarnwick(dir, {"--no-config", "--endpoint", server.url("/v1/chat/completions"), "--model", "m",
                                 "-p", "hi"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("tarnwick: agent: transport status 500: no\n"), std::string::npos) << run.err;
    expect_status_lines(run, "failure");
}

// Every message of a request body as "role: content" (tool calls as "role:").
std::vector<std::string> messages_shown(const std::string &body) {
    // A message without text gives "role:" with no space, an empty text gives "role: " with one.
    // Tests that compare these strings rely on the difference.
    std::vector<std::string> shown;
    for (const auto &m : fronttest::messages_of(body))
        shown.push_back(m.role + ":" + (m.content ? " " + *m.content : ""));
    return shown;
}

// The model writes a file, then the endpoint fails: the session taken up
// again alternates, and the model hears what the failed turn changed.
TEST(Frontend, AContinuedSessionKnowsHowTheLastTurnEnded) {
    // Both runs use this directory as HOME, which is how --continue in the second finds the
    // session of the first. The three replies are used up across the runs: the tool call and the
    // failure by the first, the answer by the second.
    twtest::TempDir dir;
    twtest::HttpServer server;
    server.push(tool_reply("write", "{\"path\":\"a.txt\",\"content\":\"x\"}"));
    server.push(twtest::HttpReply::json("{\"error\":{\"message\":\"overloaded\"}}", 500));
    server.push(answer_reply("fine now"));
    // --autonomous lets the write go ahead with no terminal to ask; without it the call would be
    // denied and the file would not exist.
    const std::vector<std::string> args = {"--no-config", "--endpoint", server.url("/v1/chat/completions"),
                                           "--model", "m", "--autonomous"};
    std::vector<std::string> first = args;
    first.insert(first.end(), {"-p", "make a"});
    Ran run = run_tarnwick(dir, first);
    EXPECT_EQ(run.code, 1) << run.err;
    // The path in the tool call is relative, and resolves against the folder the program runs in,
    // here dir.
    EXPECT_EQ(twtest::read_file(dir.file("a.txt")), "x");
    std::vector<std::string> again = args;
    again.insert(again.end(), {"--continue", "-p", "and now?"});
    run = run_tarnwick(dir, again);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "fine now\n");
    ASSERT_EQ(server.request_count(), 3u);
    std::vector<std::string> sent = messages_shown(server.requests()[2].body);
    // The six are the system message, the first question, the assistant's tool call, the tool's
    // result, a note on the failed turn, and the new question. Without the note the new question
    // would follow the tool's result directly, with no assistant message between them.
    ASSERT_EQ(sent.size(), 6u) << run.err;
    EXPECT_EQ(sent[0].rfind("system: ", 0), 0u);
    EXPECT_EQ(sent[1], "user: make a");
    // The space after the colon means that the content is an empty text, although the reply that
    // made the call had null there.
    EXPECT_EQ(sent[2], "assistant: ");
    EXPECT_EQ(sent[3].rfind("tool: ", 0), 0u) << sent[3];
    EXPECT_EQ(sent[4].rfind("assistant: (turn failed: ", 0), 0u) << sent[4];
    const std::string changed = "; after: write a.txt)";
    // Compares only the end of the note, since the reason in the middle may vary. std::min keeps
    // the subtraction from going below zero when the note is shorter than the expected ending;
    // then the whole note is compared and fails.
    EXPECT_EQ(sent[4].substr(sent[4].size() - std::min(sent[4].size(), changed.size())), changed) << sent[4];
    EXPECT_EQ(sent[5], "user: and now?");
}

// The "messages" array of a request body as it was sent, brackets included.
std::string messages_text(const std::string &body) {
    // The key is matched as compact JSON, with no space after the colon. Its last character is the
    // opening bracket, so key.size() - 1 moves start onto that bracket.
    const std::string key = "\"messages\":[";
    std::size_t start = body.find(key);
    if (start == std::string::npos) return "";
    start += key.size() - 1;
    // Counts square and curly brackets together, and the array ends where the count returns to 0.
    // In [{"a":"]"}] the count goes 1, 2, skips the bracket inside the string, then 1 and 0, and
    // the text is returned up to and including that last bracket.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = start; i < body.size(); ++i) {
        char c = body[i];
        if (in_string) {
            // A backslash takes the next character with it, so an escaped quote in a message does
            // not end the string and brackets after it are not counted.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if ((c == ']' || c == '}') && --depth == 0) {
            return body.substr(start, i + 1 - start);
        }
    }
    // The array never closed, as in a body that was cut off. The caller sees the same empty text
    // as for a body without messages.
    return "";
}

// Three tool calls in one reply, then an answer; the session taken up again
// sends what the answer's request sent, the answer, and the new question,
// byte for byte, whatever the transcript keeps of it.
TEST(Frontend, AContinuedSessionSendsTheConversationExactlyAsBefore) {
    twtest::TempDir dir;
    // Quotes, a newline and a tab all have to be escaped in JSON, so the result of reading this
    // file would show any difference in how the two runs write it.
    twtest::write_file(dir.file("notes.txt"), "remember \"this\"\n\ttab");
    twtest::HttpServer server;
    // The reply has text beside its calls, and the last call names a tool that does not exist.
    // That call still gets a tool message, which has to survive into the continued session like
    // the other two.
    server.push(twtest::HttpReply::json(
        "{\"choices\":[{\"message\":{\"role\":\"assistant\",\"content\":\"looking\",\"tool_calls\":["
        "{\"id\":\"c1\",\"type\":\"function\",\"function\":{\"name\":\"echo\",\"arguments\":\"{\\\"text\\\":\\\"one\\\"}\"}},"
        "{\"id\":\"c2\",\"type\":\"function\",\"function\":{\"name\":\"read\",\"arguments\":\"{\\\"path\\\":\\\"notes.txt\\\"}\"}},"
        "{\"id\":\"c3\",\"type\":\"function\",\"function\":{\"name\":\"nosuch\",\"arguments\":\"{}\"}}]},"
        "\"finish_reason\":\"tool_calls\"}]}"));
    server.push(answer_reply("done: one"));
    server.push(answer_reply("again"));
    const std::vector<std::string> args = {"--no-config", "--endpoint", server.url("/v1/chat/completions"),
                                           "--model", "m"};
    std::vector<std::string> first = args;
    first.insert(first.end(), {"-p", "look around"});
    Ran run = run_tarnwick(dir, first);
    ASSERT_EQ(run.code, 0) << run.err;
    std::vector<std::string> again = args;
    again.insert(again.end(), {"--continue", "-p", "and now?"});
    run = run_tarnwick(dir, again);
    ASSERT_EQ(run.code, 0) << run.err;
    // The six are the question, the assistant's message with its calls, three tool results and the
    // final answer. The system message is not counted, which is why the request below has eight:
    // system, these six and the new question.
    EXPECT_NE(run.err.find("(6 messages)"), std::string::npos) << run.err;
    ASSERT_EQ(server.request_count(), 3u);
    // Request 0 asked the first question, request 1 carried the tool results and got the answer,
    // and request 2 is the continued session's.
    const std::string before = messages_text(server.requests()[1].body);
    const std::string after = messages_text(server.requests()[2].body);
    ASSERT_FALSE(before.empty());
    ASSERT_GT(after.size(), before.size());
    // The closing bracket of the earlier array is left out of the comparison, because in the later
    // one a comma and more messages follow at that place: for [a,b] and [a,b,c,d] the part
    // compared is [a,b. The assertions above keep the length from wrapping around and the later
    // text long enough.
    EXPECT_EQ(after.substr(0, before.size() - 1), before.substr(0, before.size() - 1));
    std::vector<std::string> sent = messages_shown(server.requests()[2].body);
    ASSERT_EQ(sent.size(), 8u);
    EXPECT_EQ(sent[6], "assistant: done: one");
    EXPECT_EQ(sent[7], "user: and now?");

}

// Whether a request is the compactor's call for a summary.
bool asks_for_summary(const std::string &body) {
    // The request is known by the opening words of its first message. If the wording of the
    // summariser's instructions changes, this has to change with it, or the scripted endpoint
    // answers the summary request like a question.
    std::vector<fronttest::SentMessage> sent = fronttest::messages_of(body);
    return !sent.empty() && sent[0].content && sent[0].content->rfind("You condense", 0) == 0;
}

// A session taken up again over a smaller budget: the older turn is
// summarised and the question goes out beside the summary; a summariser
// that fails, or no compactor at all, leaves the budget message as before.
TEST(Frontend, CompactionSummarisesTheOlderTurnsWhenTheBudgetIsNear) {
    // summary_status is what the endpoint answers the summary request with, code the exit code of
    // the second run, and summary_requests how many summaries it may ask for. The failing case
    // expects exactly one, so a failed summary is not tried again.
    struct Case {
        const char *name;
        std::vector<std::string> extra; // on the second run
        int summary_status;
        int code;
        std::size_t summary_requests;
    } cases[] = {
        {"summarised", {}, 200, 0, 1},
        {"summariser_fails", {}, 500, 1, 1},
        {"no_compact", {"--no-compact"}, 200, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        twtest::TempDir dir;
        twtest::HttpServer server;
        // Atomic because the handler has to answer while this thread is waiting in run_tarnwick,
        // so the count is written on one thread and read on another.
        std::atomic<int> summaries{0};
        // Tells the two kinds of request apart by their content rather than by their order, since
        // the number of requests differs from case to case.
        server.set_handler([&](const twtest::HttpRequest &r) {
            if (!asks_for_summary(r.body)) return answer_reply("answered");
            ++summaries;
            if (c.summary_status != 200) return twtest::HttpReply::json("{\"error\":{\"message\":\"busy\"}}", 500);
            return answer_reply("the user asked about file big.txt");
        });
        const std::vector<std::string> args = {"--no-config", "--endpoint", server.url("/v1/chat/completions"),
                                               "--model", "m"};
        std::vector<std::string> first = args;
        // The first question alone is 16 + 3000 = 3016 bytes, more than the 3000 the second run
        // allows, so the second run cannot send the old turn as it is. The first run has no such
        // limit and succeeds.
        first.insert(first.end(), {"-p", "look at big.txt " + std::string(3000, 'x')});
        ASSERT_EQ(run_tarnwick(dir, first).code, 0);
        std::vector<std::string> again = args;
        again.insert(again.end(), {"--continue", "--max-bytes", "3000", "-p", "and now?"});
        again.insert(again.end(), c.extra.begin(), c.extra.end());
        Ran run = run_tarnwick(dir, again);
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_EQ(summaries.load(), static_cast<int>(c.summary_requests));
        // Without a summary the second run cannot fit the old turn and ends with the budget
        // message. There is no answer or final request to look at, so the case stops here.
        if (c.code != 0) {
            EXPECT_NE(run.err.find("conversation budget exceeded"), std::string::npos) << run.err;
            continue;
        }
        EXPECT_EQ(run.out, "answered\n");
        std::vector<twtest::HttpRequest> requests = server.requests();
        // The last request is the one with the question; the summary had to be fetched before it
        // could be sent.
        std::vector<std::string> sent = messages_shown(requests.back().body);
        // The summary replaces both the long question and its answer, and goes in as a second
        // system message after the usual one.
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent[0].rfind("system: ", 0), 0u);
        EXPECT_EQ(sent[1], "system: Summary of the earlier conversation (compacted):\nthe user asked about file big.txt");
        EXPECT_EQ(sent[2], "user: and now?");
        // What the summariser was shown: the older turn, not the new question.
        const std::string asked = requests[1].body;
        EXPECT_NE(asked.find("look at big.txt"), std::string::npos);
        EXPECT_EQ(asked.find("and now?"), std::string::npos);
    }
}

// A bad compaction setting stops the start with one line naming its origin.
TEST(Frontend, BadCompactionSettingsNameWhereTheyCameFrom) {
    // Here a setting comes either from a flag or from the environment, and message starts with
    // whichever of the two names the user wrote. "80%" is refused for its sign: the value is a
    // bare number.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char *message;
    } cases[] = {
        {{"--compact-at", "0"}, {}, "tarnwick: --compact-at: '0' is not a percentage from 1 to 100\n"},
        {{}, {"TARNWICK_COMPACT_AT=80%"}, "tarnwick: TARNWICK_COMPACT_AT: '80%' is not a percentage from 1 to 100\n"},
        {{}, {"TARNWICK_COMPACT=maybe"}, "tarnwick: TARNWICK_COMPACT: 'maybe' is neither on nor off\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        twtest::TempDir dir;
        // The test starts no server for this endpoint. The settings are checked before a
        // connection is tried, which the exit code 2 confirms, as a failed request would end with
        // 1.
        std::vector<std::string> args = {"--no-config", "--endpoint", "http://127.0.0.1:9/v1/chat/completions",
                                         "--model", "m", "-p", "hi"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Ran run = run_tarnwick(dir, args, c.env);
        EXPECT_EQ(run.code, 2); // a setting the start refuses
        EXPECT_EQ(run.err, c.message);
    }
}

// One way of starting over the same configuration file, and which values must win. The code tells
// which step limit applied, the model which name was sent.
struct PrecedenceCase {
    const char *name;
    std::vector<std::string> args; // after --config FILE
    int code;
    const char *model; // the model the endpoint saw
};

TEST(Frontend, CommandLineWinsOverFileOverDefaults) {
    // The file sets the endpoint, a model and one step; a tool call then an
    // answer needs two steps.
    const PrecedenceCase cases[] = {
        {"file_values", {"-p", "go"}, 1, "file-model"},
        {"command_line_on_top", {"--model", "cli-model", "--steps", "2", "-p", "go"}, 0, "cli-model"},
    };
    for (const auto &c : cases) {
        twtest::TempDir dir;
        twtest::HttpServer server;
        // The tool call uses up the first step. With steps = 1 from the file the run stops there
        // and the second reply is never fetched; with --steps 2 it is, and the run succeeds.
        server.push(tool_reply("echo", "{\"text\":\"x\"}"));
        server.push(answer_reply("done"));
        twtest::write_file(dir.file("tw.conf"), "endpoint = " + server.url("/v1/chat/completions") +
                                                    "\nmodel = file-model\nsteps = 1\n");
        std::vector<std::string> args = {"--config", dir.file("tw.conf")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Ran run = run_tarnwick(dir, args);
        EXPECT_EQ(run.code, c.code) << c.name << run.err;
        ASSERT_GE(server.request_count(), 1u) << c.name;
        // The first request already carries the model, so it can be checked for the run that fails
        // as well.
        EXPECT_NE(server.requests()[0].body.find(std::string("\"model\":\"") + c.model + "\""), std::string::npos)
            << c.name;
        // The limit in the message is the file's 1, which shows that the run stopped for that
        // setting and not for some other failure.
        if (c.code == 1) {
            EXPECT_NE(run.err.find("step limit (1)"), std::string::npos) << c.name << run.err;
        }
    }
}

TEST(Frontend, FlaggedToolsNeedAutonomyWithoutATerminal) {
    // Pairs whether --autonomous is given with what the model must then be told about its command.
    const std::pair<bool, const char *> cases[] = {{false, "error: denied by operator"}, {true, "ran-it"}};
    for (const auto &[autonomous, observed] : cases) {
        twtest::TempDir dir;
        twtest::HttpServer server;
        // The handler looks for a tool message in each request: without one it asks for the
        // command, with one it echoes the result. So the program's standard output shows what the
        // model was told.
        fronttest::relay_tool(server, "run", "{\"command\":\"echo ran-it\"}");
        std::vector<std::string> args = {"--no-config", "--endpoint", server.url("/v1/chat/completions"),
                                         "--model", "m", "-p", "run it"};
        if (autonomous) args.push_back("--autonomous");
        Ran run = run_tarnwick(dir, args);
        // A denied tool does not fail the run. The denial goes back to the model as the tool's
        // result, and the model still gives its answer.
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out.rfind("relayed: ", 0), 0u) << run.out;
        EXPECT_NE(run.out.find(observed), std::string::npos) << autonomous << ": " << run.out;
        EXPECT_NE(run.err.find("tarnwick: tool run "), std::string::npos) << run.err;
        // Both sides are truth values: the refusal line must be present when --autonomous is
        // missing and absent when it is given.
        EXPECT_EQ(run.err.find("tarnwick: tool run refused (no terminal to ask; use --autonomous)\n") !=
                      std::string::npos,
                  !autonomous)
            << run.err;
    }
}

// Whether text is whole UTF-8 sequences only.
bool whole_utf8(const std::string &text) {
    // i stands on the first byte of a character and moves by that character's whole length. An
    // empty text passes.
    for (std::size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        // The leading bits give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, three;
        // 0xF0 >> 3 is 30, four. A continuation byte such as 0xA9 fits none of these and gives 0,
        // which is how a text starting in the middle of a character is caught.
        std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        // Must come before the loop below, which reads up to n - 1 bytes further: a character cut
        // off at the end of the text fails here.
        if (n == 0 || i + n > text.size()) return false;
        // The bytes after the first must have 10 as their top bits.
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// Long tool arguments are cut on the status line, never inside a character.
TEST(Frontend, ToolLineCutsLongArgumentsAtAWholeCharacter) {
    twtest::TempDir dir;
    twtest::HttpServer server;
    std::string text;
    // 150 characters of two bytes make 300 bytes, well past the 200 the line may show. After the 9
    // bytes of {"text":" they start at odd offsets, so a plain cut at byte 200 would split one.
    for (int i = 0; i < 150; ++i) text += "\xc3\xa9"; // é
    server.push(tool_reply("echo", "{\"text\":\"" + text + "\"}"));
    server.push(answer_reply("done"));
    Ran run = run_tarnwick(dir, {"--no-config", "--endpoint", server.url("/v1/chat/completions"), "--model", "m",
                                 "-p", "go"});
    EXPECT_EQ(run.code, 0) << run.err;
    const std::string head = "tarnwick: tool echo ";
    std::size_t at = run.err.find(head);
    ASSERT_NE(at, std::string::npos) << run.err;
    // What stands between the tool's name and the end of the line, that is, the arguments as
    // shown, with the dots that mark the cut.
    std::string shown = run.err.substr(at + head.size(), run.err.find('\n', at) - at - head.size());
    // The limit is in bytes and includes the three dots.
    EXPECT_LE(shown.size(), 200u) << shown;
    EXPECT_EQ(shown.substr(shown.size() - 3), "...") << shown;
    EXPECT_TRUE(whole_utf8(shown)) << shown;
}

// One scripted conversation whose texts carry terminal control sequences. status_line must occur
// in standard error, while out is the whole of standard output.
struct ControlBytesCase {
    const char *name;
    std::vector<twtest::HttpReply> replies;
    int code;
    std::string status_line; // expected among the lines of standard error
    std::string out;
};

// What a model or an endpoint sends reaches standard error with its control
// bytes visible; a pipe gets the answer byte for byte, as the program's result.
TEST(Frontend, StatusLinesShowControlBytesAndAPipeGetsTheAnswerAsItIs) {
    // An escape sequence that makes a terminal change its window title, ended by the bell byte. It
    // has to pass through a pipe unchanged.
    const std::string answer = "done \x1b]2;retitled\x07 here";
    // On a status line the escape byte turns into the four visible characters \x1b. The sequences
    // in the tool call would erase the line and move the cursor to its start, hiding which tool
    // was called. The provider's message goes through the same treatment, and that run fails
    // without an answer.
    const ControlBytesCase cases[] = {
        {"tool line and answer",
         {tool_reply("echo", "{\"text\":\"safe\x1b[2K\x1b[1Gevil\"}"), answer_reply(answer)},
         0,
         "tarnwick: tool echo {\"text\":\"safe\\x1b[2K\\x1b[1Gevil\"}\n",
         answer + "\n"},
        {"provider message",
         {twtest::HttpReply::json("{\"error\":{\"message\":\"quota\\u001b[8m hidden\"}}")},
         1,
         "tarnwick: openai: provider error: quota\\x1b[8m hidden\n",
         ""},
    };
    for (const auto &c : cases) {
        twtest::TempDir dir;
        twtest::HttpServer server;
        for (const auto &reply : c.replies) server.push(reply);
        Ran run = run_tarnwick(dir, {"--no-config", "--endpoint", server.url("/v1/chat/completions"), "--model", "m",
                                     "-p", "go"});
        EXPECT_EQ(run.code, c.code) << c.name << ": " << run.err;
        EXPECT_EQ(run.out, c.out) << c.name;
        EXPECT_NE(run.err.find(c.status_line), std::string::npos) << c.name << ": " << run.err;
        // Covers the lines that status_line does not name: no raw escape byte may be left anywhere
        // on standard error.
        EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << c.name << ": " << run.err;
        expect_status_lines(run, c.name);
    }
}

// flags are added to a one-shot task, replies are sent in turn, and out must match standard output
// exactly, including where the program puts its newlines.
struct StreamCase {
    const char *name;
    std::vector<std::string> flags;
    std::vector<twtest::HttpReply> replies;
    int code;
    std::string out;
    std::string err_part; // among the lines of standard error
};

// --stream sends the answer to standard output as it arrives, to a pipe
// byte for byte; reasoning and tool lines go to standard error, each on a
// line of its own. Without it the request is not streamed.
TEST(Frontend, OneShotStreamsTheAnswerWhenAsked) {
    // Text first, then a tool call in the same reply. Two cases use it: one lets the run go on to
    // a second reply, the other stops it after this one.
    const twtest::HttpReply checking_then_echo = twtest::HttpReply::sse(
        {sse_delta("{\"content\":\"Checking.\"}"),
         sse_delta("{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"type\":\"function\","
                   "\"function\":{\"name\":\"echo\",\"arguments\":\"{}\"}}]}"),
         "data: [DONE]"});
    // The pieces "hel" and "lo " join without a break, and one newline ends the answer. Reasoning
    // with a newline in it becomes two status lines, each with its own prefix. "Checking." gets
    // its newline before the tool runs, so the next reply starts on a fresh line, and keeps it
    // when the step limit then ends the run with 1.
    const StreamCase cases[] = {
        {"answer and reasoning",
         {"--stream"},
         {twtest::HttpReply::sse({sse_delta("{\"reasoning_content\":\"let me\\nlook\"}"),
                                  sse_delta("{\"content\":\"hel\"}"),
                                  sse_delta("{\"content\":\"lo \\u001b[1mbold\"}"), "data: [DONE]"})},
         0,
         "hello \x1b[1mbold\n",
         "tarnwick: let me\ntarnwick: look\n"},
        {"a tool between two replies",
         {"--stream"},
         {checking_then_echo, twtest::HttpReply::sse({sse_delta("{\"content\":\"done\"}"), "data: [DONE]"})},
         0,
         "Checking.\ndone\n",
         "tarnwick: tool echo {}\n"},
        {"failed after a piece", {"--stream", "--steps", "1"}, {checking_then_echo}, 1, "Checking.\n", "tarnwick: agent: step limit (1)"},
        {"not asked", {}, {answer_reply("whole")}, 0, "whole\n", "tarnwick: 1 request(s)"},
    };
    for (const auto &c : cases) {
        twtest::TempDir dir;
        twtest::HttpServer server;
        for (const auto &reply : c.replies) server.push(reply);
        std::vector<std::string> args = fronttest::task_args(server, c.flags);
        // Taken from the flags so that the table does not have to say it twice.
        const bool streamed = std::find(c.flags.begin(), c.flags.end(), "--stream") != c.flags.end();
        Ran run = run_tarnwick(dir, args);
        EXPECT_EQ(run.code, c.code) << c.name << ": " << run.err;
        EXPECT_EQ(run.out, c.out) << c.name;
        EXPECT_NE(run.err.find(c.err_part), std::string::npos) << c.name << ": " << run.err;
        expect_status_lines(run, c.name);
        ASSERT_GE(server.request_count(), 1u) << c.name;
        // The request states its choice both ways: "stream":false is written out and not left to
        // the endpoint's default.
        EXPECT_NE(server.requests()[0].body.find(streamed ? "\"stream\":true" : "\"stream\":false"),
                  std::string::npos)
            << c.name;
    }
}

TEST(Frontend, StandardInputIsTheTask) {
    twtest::TempDir dir;
    twtest::HttpServer server;
    server.push(answer_reply("read it"));
    std::vector<std::string> args = {"--no-config", "--endpoint", server.url("/v1/chat/completions"), "--model",
                                     "m"};
    // With no -p the piped text is the task. It reaches the model untouched, both lines and the
    // final newline included.
    Ran run = run_tarnwick(dir, args, {}, std::string("first line\nsecond line\n"));
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "read it\n");
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(fronttest::last_message(server.requests()[0].body, "user"), "first line\nsecond line\n");
    // A task of blanks only is refused with 2, as it is with -p. The count after it is still 1, so
    // nothing was sent for it.
    run = run_tarnwick(dir, args, {}, std::string(" \n"));
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.err.find("tarnwick: nothing to do"), std::string::npos);
    EXPECT_EQ(server.request_count(), 1u);
}

// Records its arguments and answers with the last one.
constexpr const char *kCliModel = "#!/bin/sh\n"
                                  "printf '%s\\n' \"$@\" > \"$0.args\"\n"
                                  "[ \"$1\" = fail ] && { echo broken >&2; exit 4; }\n"
                                  "for last; do :; done\n"
                                  "printf 'cli answer to: %s\\n' \"$last\"\n";

// Where the command for the cli transport is set in a run, and the exit code that must follow.
struct CliCase {
    const char *name;
    std::string env_cmd;    // TARNWICK_CLI_CMD; empty leaves it unset
    std::string config_cmd; // cli_cmd in the file; empty writes no file
    int code;
};

TEST(Frontend, CliTransportRunsTheCommandWithThePromptAsOneArgument) {
    // Text a shell would act on, were it ever part of a shell command.
    const std::string prompt = "it's \"$(touch pwned)\" `touch pwned` & ; | $HOME";
    // The cases share one directory. That works because the script rewrites its record of
    // arguments on each run and the configuration file is rewritten where it is used.
    twtest::TempDir dir;
    // The mode makes the script executable, as the plugin starts it as a program.
    twtest::write_file(dir.file("model.sh"), kCliModel, 0755);
    const std::string model = dir.file("model.sh");
    // The command is split at its space, so the script gets "--flag" or "fail" first and the
    // prompt last. In environment_wins the file names a program that does not exist, so the run
    // can succeed only if the variable is the one used.
    const CliCase cases[] = {
        {"from_environment", model + " --flag", "", 0},
        {"from_configuration", "", model + " --flag", 0},
        {"environment_wins", model + " --flag", "/nonexistent/model", 0},
        {"failing_command", model + " fail", "", 1},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"--transport", "cli", "--plugin", fronttest::cli_plugin(), "-p", prompt};
        // A case without a command in the file runs with --no-config; the other writes the file
        // and names it. Either goes in front of the common arguments.
        if (c.config_cmd.empty()) {
            args.insert(args.begin(), "--no-config");
        } else {
            twtest::write_file(dir.file("tw.conf"), "cli_cmd = " + c.config_cmd + "\n");
            args.insert(args.begin(), {"--config", dir.file("tw.conf")});
        }
        std::vector<std::string> env;
        if (!c.env_cmd.empty()) env.push_back("TARNWICK_CLI_CMD=" + c.env_cmd);
        Ran run = run_tarnwick(dir, args, env);
        EXPECT_EQ(run.code, c.code) << c.name << ": " << run.err;
        if (c.code == 0) {
            // The script echoes its last argument, so $HOME, the quotes and the backquotes in the
            // answer show that nothing expanded them on the way.
            EXPECT_EQ(run.out, "cli answer to: " + prompt + "\n") << c.name;
            // The script writes one argument to a line. Two lines mean that the prompt, in spite
            // of its spaces, arrived as a single argument after the flag.
            EXPECT_EQ(twtest::read_file(model + ".args"), "--flag\n" + prompt + "\n") << c.name;
        } else {
            EXPECT_EQ(run.out, "") << c.name;
            // The script's own code, 4, is reported in the message while the program ends with 1.
            // The command is quoted as configured, without the prompt.
            EXPECT_NE(run.err.find("tarnwick: cli: '" + model + " fail' exited 4\n"), std::string::npos)
                << c.name << ": " << run.err;
        }
        // The prompt holds touch pwned in two forms of command substitution. Had a shell run
        // either one, the file would now be in dir, the folder the program works in.
        EXPECT_FALSE(twtest::file_exists(dir.file("pwned"))) << c.name;
    }
}

// A name that no plugin provides is one line naming where it was set;
// names that are paths are never looked up in the plugin folder.
TEST(Frontend, UnknownTransportSaysWhereItWasSet) {
    twtest::TempDir dir;
    twtest::write_file(dir.file("tw.conf"), "model = m\ntransport = ../cli\n");
    // The folder named in the message is the plugins folder of the build under test, so the
    // expected text follows TW_BUILD_DIR.
    const std::string tail = "(none of the plugins in " + fronttest::build_dir() +
                             "/plugins provides it; load the one that does with --plugin PATH)\n";
    Ran run = run_tarnwick(dir, {"--no-config", "--transport", "nosuch", "-p", "hi"});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, "tarnwick: transport (--transport): no transport named 'nosuch' " + tail);
    run = run_tarnwick(dir, {"--config", dir.file("tw.conf"), "-p", "hi"});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, "tarnwick: transport (" + dir.file("tw.conf") + ":2): no transport named '../cli' " + tail);
}

} // namespace

// What the model's commands may do under each --sandbox, seen in the
// observation the endpoint gets back; a bad mode is one line naming where
// it came from.
TEST(Frontend, CommandsRunInTheSandboxTheOptionsChoose) {
    // The limits are enforced by the kernel's Landlock; where it is missing the refusals expected
    // below cannot happen, so the test is skipped instead of failed.
    if (tw_sandbox_abi() == 0) GTEST_SKIP() << "this kernel has no Landlock (or valgrind does not know it)";
    // dir is the workspace the commands run in; outside is a second directory beyond it, holding
    // the file they try to remove.
    twtest::TempDir dir, outside;
    twtest::HttpServer server;
    const std::string victim = outside.file("x");
    // All the texts in observed must come back to the model. The refusals carry a hint about the
    // sandbox after the command's own error, and the last case reads the mode from the variables
    // that commands inherit. The server curl is pointed at is running, so its failure comes from
    // the sandbox and not from a dead address.
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string command;
        std::vector<const char *> observed;
    } cases[] = {
        {"workspace refuses removing outside the tree", {}, "rm -rf " + victim,
         {"Permission denied", "[the sandbox (workspace) may have refused this; the user can allow it by starting "
                               "tarnwick with --sandbox none, or --sandbox-network on for the network]"}},
        {"workspace removes inside the tree", {}, "touch x && rm -rf x && echo gone", {"gone\n\n[exit status 0]"}},
        {"workspace refuses curl", {}, "curl -sS " + server.url("/"), {"Couldn't connect", "[the sandbox (workspace)"}},
        {"none removes outside", {"--sandbox", "none"}, "rm -rf " + victim + " && echo gone", {"gone\n\n[exit status 0]"}},
        {"delegates learn the mode", {"--sandbox", "read-only", "--sandbox-network", "on"},
         "echo $TARNWICK_SANDBOX $TARNWICK_SANDBOX_NETWORK", {"read-only on\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, because the one with --sandbox none removes it.
        twtest::write_file(victim, "kept\n");
        // The command is escaped here as a string inside the arguments, and tool_reply then
        // escapes the arguments as a whole, since the protocol carries them as JSON text within
        // JSON. Setting the handler again replaces the one of the previous case.
        fronttest::relay_tool(server, "run", "{\"command\":" + fronttest::json_string(c.command) + "}");
        std::vector<std::string> args = {"--no-config", "--endpoint", server.url("/v1/chat/completions"),
                                         "--model", "m", "--autonomous", "-p", "run it"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // TMPDIR is set to the workspace, so that the run's temporary folder and its tree are the
        // same place and outside lies in neither.
        Ran run = fronttest::run_tarnwick(dir, args, {"TMPDIR=" + dir.path()});
        // A command the sandbox stops is a result for the model, not a failure of the run.
        EXPECT_EQ(run.code, 0) << run.err;
        for (const char *text : c.observed) EXPECT_NE(run.out.find(text), std::string::npos) << run.out;
    }

    // The same wrong mode is given once by flag and once by variable, and the message begins with
    // the one that was used. These runs are refused before the handler left on the server could be
    // asked.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char *said;
    } bad[] = {
        {{"--sandbox", "open"}, {}, "tarnwick: --sandbox: no sandbox mode 'open' (workspace, read-only or none)\n"},
        {{}, {"TARNWICK_SANDBOX=open"}, "tarnwick: TARNWICK_SANDBOX: no sandbox mode 'open' (workspace, read-only or none)\n"},
        {{"--sandbox-network", "yes"}, {}, "tarnwick: --sandbox-network: 'yes' is neither on nor off\n"},
    };
    for (const auto &b : bad) {
        std::vector<std::string> args = {"--no-config", "--endpoint", server.url("/v1/chat/completions"),
                                         "--model", "m", "-p", "run it"};
        args.insert(args.end(), b.args.begin(), b.args.end());
        Ran run = fronttest::run_tarnwick(dir, args, b.env);
        EXPECT_NE(run.code, 0) << b.said;
        EXPECT_EQ(run.err, b.said);
    }
}

// What each --approval lets a task without a terminal do, seen in what the
// endpoint gets back; a bad mode, or one --autonomous contradicts, is one line.
TEST(Frontend, ApprovalModesDecideWhatRunsWithoutATerminal) {
    // The content is two bytes long, which is where "wrote 2 bytes" in the expected text comes
    // from.
    const std::string write = "{\"path\":\"out.txt\",\"content\":\"hi\"}";
    // observed is the beginning of standard output. edits lets the write through and still denies
    // the command, auto runs the command, and plan turns both down with a text of its own, while
    // list is still answered. For list only "relayed: " is compared, because the listing depends
    // on what is in the folder.
    const struct {
        const char *mode;
        const char *tool;
        std::string arguments;
        const char *observed;
    } cases[] = {
        {"ask", "write", write, "relayed: error: denied by operator"},
        {"edits", "write", write, "relayed: wrote 2 bytes to out.txt"},
        {"edits", "run", "{\"command\":\"echo ran-it\"}", "relayed: error: denied by operator"},
        {"auto", "run", "{\"command\":\"echo ran-it\"}", "relayed: ran-it"},
        {"plan", "write", write, "relayed: error: plan mode: describe the change instead"},
        {"plan", "run", "{\"command\":\"echo ran-it\"}", "relayed: error: plan mode: describe the change instead"},
        {"plan", "list", "{}", "relayed: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.tool);
        // A new directory for each case, since an out.txt left by the write that is allowed would
        // spoil the check for the file in the cases after it.
        twtest::TempDir dir;
        twtest::HttpServer server;
        fronttest::relay_tool(server, c.tool, c.arguments);
        Ran run = fronttest::run_tarnwick(dir, {"--no-config", "--endpoint", server.url("/v1/chat/completions"),
                                                "--model", "m", "--approval", c.mode, "-p", "go"});
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out.rfind(c.observed, 0), 0u) << run.out;
        // The expected text decides whether the file must exist: only the case that reports
        // "wrote" may leave one. This checks the effect on the disk beside what the model was
        // told.
        const bool wrote = std::string(c.observed).find("wrote") != std::string::npos;
        EXPECT_EQ(twtest::file_exists(dir.file("out.txt")), wrote) << run.out;
    }
    // The second case gives two flags that are valid alone: --autonomous stands for the auto mode,
    // so naming plan beside it is refused and not settled by their order.
    const struct {
        std::vector<std::string> args;
        const char *said;
    } bad[] = {
        {{"--approval", "maybe"}, "tarnwick: --approval: no approval mode 'maybe' (ask, edits, auto or plan)\n"},
        {{"--autonomous", "--approval", "plan"}, "tarnwick: --autonomous means --approval auto, not --approval plan\n"},
    };
    for (const auto &b : bad) {
        twtest::TempDir dir;
        // No server is started for these runs; the line about the mode must come before a
        // connection is tried, and it must be the only output on standard error.
        std::vector<std::string> args = {"--no-config", "--endpoint", "http://127.0.0.1:9/v1/chat/completions",
                                         "--model", "m", "-p", "go"};
        args.insert(args.end(), b.args.begin(), b.args.end());
        Ran run = fronttest::run_tarnwick(dir, args);
        EXPECT_NE(run.code, 0) << b.said;
        EXPECT_EQ(run.err, b.said);
    }
}
