// The NULL behaviour the headers promise: every function whose comment says
// what NULL does is called with NULL and gives exactly that. Pointers the
// comments do not mention must not be NULL and are not tried.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <type_traits>

#include "fixtures/testenv.hpp"
#include "platform/owned_buf.hpp"
#include "tarnwick.h"

namespace {

// Used on both sides of a row: the lambda gives it back after calling a void function and the row
// expects the same text, so such a row checks only that the call comes back at all.
constexpr const char *returned = "returned"; // a function without a result came back

// A result as the table writes it: "NULL" or "non-NULL" for a pointer, the
// number itself otherwise.
template <class T>
std::string shown(T value) {
    // The choice is made at compile time from the static type. Without it a pointer would be
    // streamed as an address, or as its characters for a const char *, and the table could not
    // state a fixed expected text. A caller that wants the characters uses text() instead.
    if constexpr (std::is_pointer_v<T>) {
        return value ? "non-NULL" : "NULL";
    } else {
        // Streaming keeps the short form of a floating-point value: 2.5 becomes "2.5", which the
        // mcp_arg_num row expects, where std::to_string would give "2.500000". An int 0 and a
        // size_t 0 both become "0", so rows need not care about the exact integer type.
        std::ostringstream text;
        text << value;
        return text.str();
    }
}

// A text result, quoted so that the empty text differs from NULL.
std::string text(const char *value) { return value ? "\"" + std::string(value) + "\"" : "NULL"; }

// The result, then what the call left in buf: read only after the call.
std::string and_buf(const std::string &result, const tw::OwnedBuf &buf) { return result + " [" + buf.c_str() + "]"; }

// A command handler for the help row, which needs a real function to register but asks only for
// the number of commands. The signature has to match what tw_host_add_command takes.
int decline(tw_host *, const char *, tw_buf *, void *) { return 1; }

// Registers a tool set with a NULL configuration and runs its tool once: the
// registration's result, then the tool's answer.
std::string register_without_config(int (*register_tools)(tw_registry *, const tw_config *), const char *tool,
                                    const char *arguments, tw::OwnedBuf &out) {
    // Value-initialised, so every member starts at zero; the registration below gets a real, empty
    // registry and the configuration is the only NULL it sees.
    tw_registry registry{};
    // Turned into text at once, so the registration's result is kept apart from whatever the
    // handler does later; the handler's own return value is not part of the row.
    std::string result = shown(register_tools(&registry, nullptr));
    // A tool that did not get registered is skipped rather than called through NULL. The row then
    // fails readably: out stays empty and the result reads "0 []" or "-1 []" in place of the
    // expected answer.
    if (const tw_tool *found = tw_registry_find(&registry, tool))
        found->handler(arguments, out.get(), found->user_data);
    // Has to follow the handler call, because found and its user_data were obtained through this
    // registry. The answer itself is in out, which belongs to the caller, so it can still be read
    // on the next line.
    tw_registry_free(&registry);
    return and_buf(result, out);
}

// One row of the table. The call is stored rather than made while the table is built, so the loop
// can empty the shared buffers right before it runs; both sides are compared as text, which lets
// pointers, numbers and buffer contents share one column.
struct NullCase {
    const char *name;
    // Wrapping in std::function lets lambdas with and without captures stand in the same array,
    // and converts those that return a const char * to std::string.
    std::function<std::string()> call;
    std::string expected;
};

// Sets up one environment, builds the table, then runs the rows from top to bottom in the same
// process. Rows share the open log, the folder, both buffers, reply and small, so a new row must
// not depend on leftovers in the buffers and must not disturb the log that later rows look at.
TEST(AbiNull, FunctionsDocumentedToAcceptNullDoWhatTheirCommentSays) {
    // Declared first and therefore destroyed last: the log, the missing path, the session row and
    // the HOME of the skills row all refer to this folder while the other locals are alive.
    twtest::TempDir dir;
    // Logging ignores its NULL arguments only once it is active.
    ASSERT_EQ(tw_log_open(dir.path().c_str(), "null"), 0);
    // Nothing creates this file, so loading it has to fail with a real path and a real
    // configuration. That takes the load to an error it would report while err is NULL.
    const std::string missing = dir.file("missing");
    // The fields are plain char *, hence the casts, but they point at string literals that must be
    // neither written nor freed. That holds here because msg is only handed to calls whose
    // conversation is NULL and which are expected to refuse with -1.
    const tw_msg msg{const_cast<char *>("user"), nullptr, nullptr, const_cast<char *>("hi"), nullptr};
    tw::OwnedBuf out, err;
    // Starts zeroed because the loop frees it after each row, including the rows that run before
    // anything was given the chance to fill it.
    tw_reply reply{};
    // Shared by rows that need a non-NULL output array. tw_prompt_expand is told 17 of these 32
    // bytes: "You are Tarnwick" has 16 characters and the terminator takes the last one, so the
    // expected text also shows where the cut falls.
    char small[32];

    // The [&] lambdas refer to the locals above, which is sound because the loop runs them in this
    // same scope. Where a function has several rows, the words after its name say which argument
    // is NULL, the other arguments being chosen so that the call gets as far as that one.
    const NullCase cases[] = {
        // Byte buffer, registry, conversation, scripted transport, agent.
        {"tw_buf_free", [] { tw_buf_free(nullptr); return returned; }, returned},
        {"tw_registry_free", [] { tw_registry_free(nullptr); return returned; }, returned},
        {"tw_registry_find", [] { tw_registry empty{}; return shown(tw_registry_find(&empty, nullptr)); }, "NULL"},
        {"tw_conv_init", [] { tw_conv_init(nullptr); return returned; }, returned},
        {"tw_conv_free", [] { tw_conv_free(nullptr); return returned; }, returned},
        {"tw_conv_add", [&] { return shown(tw_conv_add(nullptr, &msg)); }, "-1"},
        {"tw_conv_insert", [&] { return shown(tw_conv_insert(nullptr, 0, &msg)); }, "-1"},
        {"tw_conv_push", [] { return shown(tw_conv_push(nullptr, "user", nullptr, "hi")); }, "-1"},
        {"tw_conv_push NULL content",
         [] {
             // The conversation is real here, so the NULL content is what is tested. The expected
             // 0 and "" mean the message is added with an empty text, not refused and not stored
             // with a NULL content.
             tw_conv conv{};
             std::string result = shown(tw_conv_push(&conv, "user", nullptr, nullptr));
             // Looks at the first message only if one was added; after a refused push the row
             // shows just the number, for example "-1", instead of reading an element that is not
             // there.
             if (conv.count == 1) result += " " + text(conv.messages[0].content);
             // Comes after text() has copied the content into result, since the message belongs to
             // conv and goes away with it.
             tw_conv_free(&conv);
             return result;
         },
         "0 \"\""},
        {"tw_conv_trim", [] { return shown(tw_conv_trim(nullptr, 0)); }, "0"},
        {"tw_reply_free", [] { tw_reply_free(nullptr); return returned; }, returned},
        {"tw_mock_init", [] { return shown(tw_mock_init(nullptr)); }, "-1"},
        {"tw_mock_push", [] { return shown(tw_mock_push(nullptr, 200, "answer hi")); }, "-1"},
        {"tw_mock_transport", [] { return shown(tw_mock_transport(nullptr, nullptr)); }, "NULL"},
        {"tw_mock_transport NULL mock",
         [&] {
             // A NULL mock is still expected to give a transport whose send can be called. The
             // failure shows up only on sending, as -1, and the empty brackets say that err
             // received no message.
             tw_transport transport{};
             tw_mock_transport(&transport, nullptr);
             tw_conv conv{};
             return and_buf(shown(transport.send(transport.ctx, &conv, &reply, err.get())), err);
         },
         "-1 []"},
        {"tw_mock_free", [] { tw_mock_free(nullptr); return returned; }, returned},
        {"tw_agent_run", [&] { return shown(tw_agent_run(nullptr, "hi", out.get(), err.get())); }, "-1"},
        // Run log, prompt, request and reply, stream accumulator, transport.
        {"tw_log_open", [] { return shown(tw_log_open(nullptr, "id")); }, "-1"},
        {"tw_logf",
         [&] {
             // Format and argument are valid, so only the first parameter is NULL. The call has no
             // result, so the row looks for its effect: the log file must not have come into
             // being.
             tw_logf(nullptr, "%s", "text");
             // Building a string from tw_log_dir() needs it to be non-NULL, so the log opened
             // before the table must still be active although the tw_log_open row has just failed
             // with a NULL folder. The expected 0 also requires that no earlier row wrote to
             // session.log; a row that does belongs further down.
             return shown(twtest::file_exists(std::string(tw_log_dir()) + "/session.log"));
         },
         "0"},
        {"tw_log_wire",
         [&] {
             // Three calls, each with a different one of the three pointers set to NULL and the
             // rest valid. A single look at the file afterwards covers them all, as any one of
             // them writing a line would create it.
             tw_log_wire(tw_log_dir(), "in", nullptr, 4);
             tw_log_wire(nullptr, "in", "body", 4);
             tw_log_wire(tw_log_dir(), nullptr, "body", 4);
             return shown(twtest::file_exists(std::string(tw_log_dir()) + "/wire.jsonl"));
         },
         "0"},
        {"tw_prompt_default", [] { tw_prompt_default(nullptr, 16, nullptr); return returned; }, returned},
        {"tw_prompt_expand", [&] { tw_prompt_expand(nullptr, small, 17, nullptr); return text(small); },
         "\"You are Tarnwick\""},
        {"tw_openai_request",
         [&] { return and_buf(shown(tw_openai_request(nullptr, nullptr, nullptr, 0, out.get())), out); },
         "0 [{\"model\":\"\",\"stream\":false,\"messages\":[],\"tools\":[]}]"},
        {"tw_openai_request NULL out", [] { return shown(tw_openai_request(nullptr, nullptr, nullptr, 0, nullptr)); },
         "-1"},
        {"tw_openai_reply", [&] { return and_buf(shown(tw_openai_reply(nullptr, &reply, err.get())), err); },
         "-1 [openai: empty body]"},
        {"tw_openai_reply NULL reply", [&] { return shown(tw_openai_reply("{}", nullptr, err.get())); }, "-1"},
        {"tw_sse_free", [] { tw_sse_free(nullptr); return returned; }, returned},
        {"tw_sse_line", [&] { return shown(tw_sse_line(nullptr, "data: [DONE]", out.get(), err.get())); }, "-1"},
        {"tw_sse_finish", [&] { return shown(tw_sse_finish(nullptr, &reply, nullptr)); }, "-1"},
        {"tw_sse_usage", [] { return shown(tw_sse_usage(nullptr, nullptr, nullptr)); }, "0"},
        {"tw_sse_done", [] { return shown(tw_sse_done(nullptr)); }, "0"},
        {"tw_sse_tool_start", [] { return shown(tw_sse_tool_start(nullptr, 0)); }, "NULL"},
        {"tw_openai_transport",
         [] { return shown(tw_openai_transport(nullptr, nullptr, nullptr, nullptr, nullptr, 0)); }, "NULL"},
        {"tw_openai_set_cancel", [] { tw_openai_set_cancel(nullptr); return returned; }, returned},
        {"tw_builtin_register", [] { return shown(tw_builtin_register(nullptr)); }, "-1"},
        // Sessions.
        {"tw_session_open", [&] { return shown(tw_session_open(nullptr, dir.path().c_str(), "s", nullptr)); }, "-1"},
        {"tw_session_append", [] { return shown(tw_session_append(nullptr, "user", "hi", nullptr)); }, "-1"},
        {"tw_session_count", [] { size_t n = 0; return shown(tw_session_count(nullptr, &n, nullptr)); }, "-1"},
        {"tw_session_load", [] { tw_conv conv{}; return shown(tw_session_load(nullptr, &conv, nullptr)); }, "-1"},
        {"tw_session_resume", [] { tw_conv conv{}; return shown(tw_session_resume(nullptr, &conv, nullptr)); }, "-1"},
        {"tw_session_save_conversation",
         [] { tw_conv conv{}; return shown(tw_session_save_conversation(nullptr, &conv, nullptr)); }, "-1"},
        {"tw_session_latest", [&] { return shown(tw_session_latest(nullptr, small, sizeof small)); }, "-1"},
        {"tw_session_last_for", [&] { return shown(tw_session_last_for(nullptr, nullptr, small, sizeof small)); },
         "-1"},
        {"tw_session_folder_history",
         [&] { return and_buf(shown(tw_session_folder_history(nullptr, nullptr, 1, out.get())), out); },
         "0 [no sessions in \n]"},
        {"tw_session_folder_history NULL out",
         [] { return shown(tw_session_folder_history(nullptr, nullptr, 1, nullptr)); }, "0"},
        {"tw_folder_register", [] { return shown(tw_folder_register(nullptr, nullptr)); }, "-1"},
        // Configuration and delegation.
        {"tw_config_init", [] { return shown(tw_config_init(nullptr)); }, "NULL"},
        {"tw_config_path", [] { return shown(tw_config_path(nullptr, 0)); }, "-1"},
        {"tw_config_load", [] { return shown(tw_config_load(nullptr, nullptr, nullptr)); }, "-1"},
        {"tw_config_load NULL err",
         [&] {
             // Left uninitialised on purpose of the next call, which gives it its defaults before
             // the load may read it.
             tw_config cfg;
             tw_config_init(&cfg);
             return shown(tw_config_load(&cfg, missing.c_str(), nullptr));
         },
         "-1"},
        {"tw_config_write_example", [] { return shown(tw_config_write_example(nullptr, nullptr)); }, "-1"},
        {"tw_config_scan_env", [] { return shown(tw_config_scan_env(nullptr)); }, "0"},
        {"tw_delegate_register", [] { return shown(tw_delegate_register(nullptr, nullptr)); }, "-1"},
        {"tw_delegate_register NULL cfg",
         [&] { return register_without_config(tw_delegate_register, "delegate", "{\"task\":\"x\"}", out); },
         "0 [error: no delegate configured (add a 'delegate = ...' line to the config)]"},
        {"tw_delegate_choose",
         [] { return shown(tw_delegate_choose(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr)); }, "-1"},
        {"tw_delegate_prio", [] { return shown(tw_delegate_prio(nullptr, nullptr)); }, "0"},
        // Host and plugins.
        {"tw_host_new NULL registry",
         [] {
             // Here the host exists and only its registry is NULL, unlike the tw_host_add_tool row
             // further down, where the host itself is missing.
             tw_host *host = tw_host_new(nullptr, nullptr, nullptr);
             // Has a name and a handler, so that the refusal can be put down to the missing
             // registry. The lambda captures nothing and therefore converts to the plain function
             // pointer the field holds.
             tw_tool tool{"t", nullptr, nullptr, 0, [](const char *, tw_buf *, void *) { return 0; }, nullptr};
             std::string result = shown(tw_host_add_tool(host, &tool));
             tw_host_free(host);
             return result;
         },
         "-1"},
        {"tw_host_free", [] { tw_host_free(nullptr); return returned; }, returned},
        {"tw_host_registry", [] { return shown(tw_host_registry(nullptr)); }, "NULL"},
        {"tw_host_config", [] { return shown(tw_host_config(nullptr)); }, "NULL"},
        {"tw_host_set_config", [] { tw_host_set_config(nullptr, nullptr); return returned; }, returned},
        {"tw_host_widget_count", [] { return shown(tw_host_widget_count(nullptr)); }, "0"},
        {"tw_host_turn", [] { tw_host_turn(nullptr); return returned; }, returned},
        {"tw_host_add_tool", [] { return shown(tw_host_add_tool(nullptr, nullptr)); }, "-1"},
        {"tw_host_add_widget", [] { return shown(tw_host_add_widget(nullptr, nullptr)); }, "-1"},
        {"tw_host_widget_text", [] { return shown(tw_host_widget_text(nullptr, nullptr, nullptr)); }, "-1"},
        {"tw_host_widget_snapshot", [] { return shown(tw_host_widget_snapshot(nullptr, nullptr, 0)); }, "0"},
        {"tw_host_note", [] { return shown(tw_host_note(nullptr, nullptr)); }, "-1"},
        {"tw_host_add_compactor", [] { return shown(tw_host_add_compactor(nullptr, nullptr)); }, "-1"},
        {"tw_host_compact", [] { return shown(tw_host_compact(nullptr, nullptr, 0)); }, "0"},
        {"tw_host_compaction_stats",
         [] {
             // Starts at a value other than the expected one, to tell a stored 0 from an untouched
             // variable: if the call wrote nothing the row would read "0 stored 7". The two
             // remaining output pointers are NULL and must be skipped.
             uint64_t compactions = 7;
             std::string result = shown(tw_host_compaction_stats(nullptr, &compactions, nullptr, nullptr));
             return result + " stored " + shown(compactions);
         },
         "0 stored 0"},
        {"tw_host_add_transport", [] { return shown(tw_host_add_transport(nullptr, nullptr, tw_transport{})); }, "-1"},
        {"tw_host_transport", [] { return shown(tw_host_transport(nullptr, nullptr)); }, "NULL"},
        {"tw_host_add_command", [] { return shown(tw_host_add_command(nullptr, nullptr, nullptr, nullptr)); }, "-1"},
        {"tw_host_command", [] { return shown(tw_host_command(nullptr, nullptr, nullptr, nullptr)); }, "-1"},
        {"tw_host_command_help", [] { return shown(tw_host_command_help(nullptr, nullptr)); }, "0"},
        {"tw_host_command_help NULL out",
         [] {
             // Declared before the host that is given its address, and still in scope when the
             // host is freed.
             tw_registry registry{};
             tw_host *host = tw_host_new(&registry, nullptr, nullptr);
             // One command is registered so that the count is 1: with none, a function that gave
             // up on the NULL output would return the same 0 as one that counted.
             tw_host_add_command(host, "one", decline, nullptr);
             std::string result = shown(tw_host_command_help(host, nullptr));
             tw_host_free(host);
             return result;
         },
         "1"},
        {"tw_plugin_load", [] { return shown(tw_plugin_load(nullptr, nullptr, nullptr)); }, "-1"},
        // Command scripts and gateways.
        {"tw_cmdscript_dir", [] { return shown(tw_cmdscript_dir(nullptr, nullptr, 0)); }, "-1"},
        {"tw_cmdscript_exists", [] { return shown(tw_cmdscript_exists(nullptr, nullptr)); }, "0"},
        {"tw_cmdscript_list", [] { return shown(tw_cmdscript_list(nullptr, nullptr)); }, "0"},
        {"tw_cmdscript_run",
         [&] { return and_buf(shown(tw_cmdscript_run(nullptr, "x", nullptr, out.get(), err.get())), err); },
         "-1 []"},
        {"tw_slash_script", [&] { return and_buf(shown(tw_slash_script(nullptr, "x", nullptr, out.get())), out); },
         "0 [error: failed]"},
        {"tw_slash_script NULL name", [&] { return shown(tw_slash_script(nullptr, nullptr, nullptr, out.get())); },
         "-1"},
        {"tw_mcp_serve", [] { return shown(tw_mcp_serve(nullptr, "no-address", 0, 0, nullptr)); }, "-1"},
        {"tw_mcp_server_new NULL registry",
         [] {
             tw_mcp_server *server = tw_mcp_server_new(nullptr, 0);
             // Reduces the pointer to a word before the server is freed on the next line, so
             // nothing refers to the server afterwards.
             std::string result = shown(server);
             tw_mcp_server_free(server);
             return result;
         },
         "non-NULL"},
        {"tw_mcp_server_token", [] { return shown(tw_mcp_server_token(nullptr, "t")); }, "-1"},
        {"tw_mcp_server_idle", [] { return shown(tw_mcp_server_idle(nullptr, 5)); }, "-1"},
        {"tw_mcp_server_run", [&] { return and_buf(shown(tw_mcp_server_run(nullptr, nullptr, 0, err.get())), err); },
         "-1 [mcp: no server]"},
        {"tw_mcp_server_free", [] { tw_mcp_server_free(nullptr); return returned; }, returned},
        {"tw_telegram_token", [] { return shown(tw_telegram_token(nullptr, 0, nullptr)); }, "-1"},
        // Skills, memory, catalogues, themes.
        {"tw_skills_register NULL config",
         [&] {
             // With no configuration the skills are looked up under HOME, so it is pointed at the
             // test's folder; the count in the expected answer then depends on the one file
             // written here and not on the user's own. The guard is a local and lives until the
             // result of the return below has been computed.
             twtest::EnvGuard home("HOME", dir.path());
             std::filesystem::create_directories(dir.file(".tarnwick/skills"));
             // The only skill there is, hence "1 skills" in the answer. The query "zzz" does not
             // occur in it, which leads to the message that carries the count.
             twtest::write_file(dir.file(".tarnwick/skills/one.md"), "# one\n");
             return register_without_config(tw_skills_register, "skill_search", "{\"query\":\"zzz\"}", out);
         },
         "0 [(nothing matches 'zzz'; 1 skills are installed)\n]"},
        {"tw_skills_dir", [] { return shown(tw_skills_dir(nullptr, 1)); }, "NULL"},
        {"tw_memory_register NULL config",
         [&] { return register_without_config(tw_memory_register, "memory_search", "{\"query\":\"x\"}", out); },
         "0 [error: no memory configured (memory_url in the config)\n]"},
        {"tw_i18n_add_dir", [] { tw_i18n_add_dir(nullptr); return returned; }, returned},
        {"tw_i18n_load", [] { return shown(tw_i18n_load(nullptr, "zz")); }, "-1"},
        {"tw_t", [] { return text(tw_t(nullptr)); }, "\"\""},
        {"tw_td", [] { return text(tw_td(nullptr, nullptr)); }, "\"\""},
        {"tw_td NULL key", [] { return text(tw_td(nullptr, "d")); }, "\"d\""},
        {"tw_theme_load", [] { return shown(tw_theme_load(nullptr, nullptr, nullptr)); }, "-1"},
        {"tw_theme_load NULL err",
         [] {
             // A real theme to fill, so that with the unknown name "none" the load fails while err
             // is the only NULL argument.
             tw_theme theme{};
             return shown(tw_theme_load("none", &theme, nullptr));
         },
         "-1"},
        {"tw_theme_list", [] { return shown(tw_theme_list(nullptr, nullptr)); }, "42"},
        {"tw_color_darken", [] { return shown(tw_color_darken(nullptr, 0)); }, "0"},
        {"tw_color_separate", [] { return shown(tw_color_separate(nullptr, nullptr, 0)); }, "0"},
        // MCP client.
        {"tw_mcpc_free", [] { tw_mcpc_free(nullptr); return returned; }, returned},
        {"tw_mcpc_load", [&] { return and_buf(shown(tw_mcpc_load(nullptr, nullptr, 0, err.get())), err); },
         "-1 [mcp: no client or no path]"},
        {"tw_mcpc_count", [] { return shown(tw_mcpc_count(nullptr)); }, "0"},
        {"tw_mcpc_start", [] { return shown(tw_mcpc_start(nullptr)); }, "-1"},
        {"tw_mcpc_wait", [] { return shown(tw_mcpc_wait(nullptr, -1)); }, "0"},
        {"tw_mcpc_register", [] { return shown(tw_mcpc_register(nullptr, nullptr)); }, "-1"},
        {"tw_mcpc_describe", [] { return shown(tw_mcpc_describe(nullptr, 1, nullptr)); }, "-1"},
        {"tw_mcpc_calls", [] { return shown(tw_mcpc_calls(nullptr)); }, "0"},
        {"tw_mcpc_set_cancel", [] { tw_mcpc_set_cancel(nullptr, nullptr); return returned; }, returned},
        // Sandbox.
        {"tw_sandbox_set_strict", [] { tw_sandbox_set_strict(nullptr, 1); return returned; }, returned},
        {"tw_sandbox_attach", [] { return shown(tw_sandbox_attach(nullptr, nullptr)); }, "-1"},
        {"tw_sandbox_free", [] { tw_sandbox_free(nullptr); return returned; }, returned},
        // Undo journal.
        {"tw_undo_open", [&] { return and_buf(shown(tw_undo_open(nullptr, "id", err.get())), err); },
         "NULL [undo: dir and id are required]"},
        {"tw_undo_free", [] { tw_undo_free(nullptr); return returned; }, returned},
        {"tw_undo_turn", [] { tw_undo_turn(nullptr); return returned; }, returned},
        {"tw_undo_show", [] { return shown(tw_undo_show(nullptr, 1, nullptr)); }, "-1"},
        {"tw_undo_restore", [] { return shown(tw_undo_restore(nullptr, 1, nullptr, nullptr)); }, "-1"},
        // libmcp.
        {"mcp_buf_free", [] { mcp_buf_free(nullptr); return returned; }, returned},
        {"mcp_json_escape",
         [] {
             // Given its empty state by mcp_buf_init. Data is still NULL after the escape, which
             // shows that a NULL text appends nothing at all, not even an empty string; for the
             // same reason nothing is left to free.
             mcp_buf buf;
             mcp_buf_init(&buf);
             mcp_json_escape(&buf, nullptr);
             return shown(buf.data);
         },
         "NULL"},
        {"mcp_parse", [] { return shown(mcp_parse(nullptr)); }, "NULL"},
        {"mcp_json_free", [] { mcp_json_free(nullptr); return returned; }, returned},
        {"mcp_arg", [] { return shown(mcp_arg(nullptr, nullptr)); }, "NULL"},
        {"mcp_json_string", [] { return shown(mcp_json_string(nullptr)); }, "NULL"},
        {"mcp_arg_string", [] { return shown(mcp_arg_string(nullptr, nullptr)); }, "NULL"},
        {"mcp_arg_int", [] { return shown(mcp_arg_int(nullptr, nullptr, 7)); }, "7"},
        {"mcp_arg_num", [] { return shown(mcp_arg_num(nullptr, nullptr, 2.5)); }, "2.5"},
        {"mcp_arg_bool", [] { return shown(mcp_arg_bool(nullptr, nullptr, 1)); }, "1"},
        {"mcp_array_len", [] { return shown(mcp_array_len(nullptr)); }, "0"},
        {"mcp_array_at", [] { return shown(mcp_array_at(nullptr, 0)); }, "NULL"},
        {"mcp_serve_stdio", [] { return shown(mcp_serve_stdio(nullptr)); }, "0"},
        {"mcp_handle", [] { return shown(mcp_handle(nullptr, nullptr)); }, "NULL"},
        {"mcp_reply_text", [] { mcp_reply_text(nullptr, nullptr); return returned; }, returned},
        {"mcp_reply_json", [] { mcp_reply_json(nullptr, nullptr); return returned; }, returned},
        {"mcp_reply_error", [] { mcp_reply_error(nullptr, nullptr); return returned; }, returned},
        {"mcp_reply_raw", [] { mcp_reply_raw(nullptr, nullptr); return returned; }, returned},
        {"mcp_reply_rpc_error", [] { mcp_reply_rpc_error(nullptr, 1, nullptr); return returned; }, returned},
        {"mcp_reply_rpc_error NULL message",
         [] {
             // A zeroed request carries no id, which is why the expected answer has "id":null. The
             // NULL message becomes an empty string in the JSON, so the answer stays well formed.
             mcp_reply request{};
             // Makes the reply go into request.capture, where the row can read it back.
             request.capturing = 1;
             mcp_reply_rpc_error(&request, 1, nullptr);
             // Constructing a std::string from NULL is not allowed, so a reply that captured
             // nothing is shown as empty text and fails the comparison instead. The copy is taken
             // before the capture is freed.
             std::string sent = request.capture.data ? request.capture.data : "";
             mcp_buf_free(&request.capture);
             return sent;
         },
         "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":1,\"message\":\"\"}}"},
    };
    for (const NullCase &c : cases) {
        // Cleared before the call and not after it, because and_buf reads the buffer inside the
        // call. Without this the JSON left in out by the tw_openai_request row would appear in the
        // brackets of a later row such as tw_session_folder_history.
        tw_buf_clear(out.get());
        tw_buf_clear(err.get());
        // EXPECT rather than ASSERT, so a wrong row is reported by its name and the remaining rows
        // still run.
        EXPECT_EQ(c.call(), c.expected) << c.name;
        // Runs after every row, whether or not it touched reply, so tw_reply_free has to accept a
        // reply that is already empty and leave it fit for the next row.
        tw_reply_free(&reply);
    }
}

} // namespace
