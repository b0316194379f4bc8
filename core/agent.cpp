// The agent loop: one user turn, alternating between model requests and the
// tools the model asks for, until an answer, the step limit, the budget, a
// cancellation or a failure ends it.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/call_streak.hpp"
#include "core/request_work.hpp"
#include "core/secret_store.hpp"
#include "core/secrets.hpp"
#include "core/turn_end.hpp"
#include "delegate/approval.hpp"
#include "model/endpoint_words.hpp"
#include "platform/boundary.hpp"
#include "platform/fail.hpp"
#include "platform/owned_buf.hpp"
#include "platform/owner.hpp"
#include "platform/visible.hpp"
#include "sessions/conversation.hpp"
#include "sessions/transcript.hpp"

namespace {

constexpr const char out_of_memory[] = "agent: out of memory";

int no_memory(tw_buf &err) { return tw::fail(&err, "%s", out_of_memory); }

// The reply of one step, released on every way out of that step.
using StepReply = tw::Owner<tw_reply, tw_reply_free>;
// A conversation that exists only for one run of an agent without one.
using TempConv = tw::Owner<tw_conv, tw_conv_free>;

// Reads the operator's answer: one line of at most 63 characters. The rest
// of a longer line is discarded so it cannot answer the next question.
bool operator_says_yes(FILE *in) noexcept {
    char line[64];
    if (!std::fgets(line, sizeof line, in)) return false;
    if (!std::strchr(line, '\n')) {
        int c;
        while ((c = std::fgetc(in)) != EOF && c != '\n') {
        }
    }
    return line[0] == 'y' || line[0] == 'Y';
}

// Whether a flagged tool may run: the confirm callback decides when set,
// otherwise the operator on the confirmation streams; no input stream refuses.
// The question shows the arguments whole, on one line, with their control
// bytes visible: what the operator reads is exactly what will run.
// A call touching a likely secret store (secret set) is asked about even
// where changing tools run unasked; the question says why.
bool operator_agrees(const tw_agent_opts &opts, const tw_tool &tool, const char *arguments,
                     const std::optional<std::string> &secret) {
    const int flags = tool.flags | (secret ? TW_TOOL_SECRET : 0);
    if (opts.confirm) return opts.confirm(opts.confirm_ctx, tool.name, flags, arguments) != 0;
    if (opts.confirm_out) {
        if (const char *note = tw::delegation::approval_note(tool)) std::fprintf(opts.confirm_out, "%s\n", note);
        if (secret) std::fprintf(opts.confirm_out, "%s\n", tw::visible(*secret, tw::LineFeeds::Show).c_str());
        std::fprintf(opts.confirm_out, "run %s (%s) %s? [y/N] ", tw::visible(tool.name, tw::LineFeeds::Show).c_str(),
                     secret ? "secret store" : tool.flags == TW_TOOL_MUTATE ? "mutate" : "destructive",
                     tw::visible(arguments, tw::LineFeeds::Show).c_str());
        std::fflush(opts.confirm_out);
    }
    return opts.confirm_in && operator_says_yes(opts.confirm_in);
}

class Run {
  public:
    Run(tw_agent &agent, tw_conv &conv, tw_buf &observation, tw_buf &err) noexcept
        : agent_(agent), opts_(*agent.opts), conv_(conv), observation_(observation), err_(err),
          transcript_(agent.session), conversation_(agent.session && agent.conv ? agent.session : nullptr) {}

    // Appends throw std::bad_alloc to the guard of tw_agent_run, which
    // reports them as the other allocation failures are.
    int loop(tw_buf &answer) {
        for (size_t step = 0; step < opts_.steps; ++step) {
            StepReply step_reply;
            tw_reply &reply = *step_reply.get();
            if (opts_.cancel && __atomic_load_n(opts_.cancel, __ATOMIC_RELAXED))
                return tw::fail(&err_, "agent: cancelled by operator");
            if (take_injected_input() != 0) return -1;
            if (agent_.host && tw_host_compact(agent_.host, &conv_, opts_.max_bytes) > 0) {
                ++agent_.compactions;
                if (log_whole() != 0) return -1;
            }
            size_t bytes = tw_conv_bytes(&conv_);
            if (opts_.max_bytes != 0 && bytes > opts_.max_bytes)
                return tw::fail(&err_, "agent: conversation budget exceeded (~%zu > %zu bytes); nothing sent", bytes,
                                opts_.max_bytes);
            agent_.bytes_sent += bytes;
            ++agent_.requests;
            if (ask_model(reply) != 0) return -1;
            if (reply.status < 200 || reply.status > 299) return failed_status(reply);
            if (reply.prompt_tokens > 0) agent_.prompt_tokens += static_cast<size_t>(reply.prompt_tokens);
            if (reply.completion_tokens > 0)
                agent_.completion_tokens += static_cast<size_t>(reply.completion_tokens);
            if (reply.ncalls == 0) return take_answer(reply, answer);
            tw_msg request{};
            request.role = const_cast<char *>("assistant");
            request.content = reply.text;
            request.tool_calls = reply.tool_calls_json;
            if (tw_conv_add(&conv_, &request) != 0) return no_memory(err_);
            if (log_last(err_) != 0) return -1;
            for (size_t i = 0; i < reply.ncalls; ++i)
                if (handle_call(reply.calls[i]) != 0) return -1;
            // Checked once every call of the reply has its observation, so
            // the conversation stays one the endpoint takes up again.
            if (streak_.reached())
                return tw::fail(&err_, "agent: the model repeated %s with the same arguments %zu times",
                                streak_.name().c_str(), streak_.count());
        }
        return tw::fail(&err_, "agent: step limit (%zu) reached without an answer", opts_.steps);
    }

    // The user's message, in the conversation and the transcript.
    int add_user_input(const char *input) {
        // A session new to the log (or restored from its transcript) starts
        // it with what the conversation holds before this turn.
        if (logs_conversation() && !tw::sessions::has_conversation(*agent_.session) && log_whole() != 0) return -1;
        if (tw_conv_push(&conv_, "user", nullptr, input) != 0) return no_memory(err_);
        if (log_last(err_) != 0) return -1;
        conv_awaits_answer_ = true;
        if (agent_.session && transcript_.append("user", input, &err_) != 0) return -1;
        transcript_awaits_answer_ = agent_.session != nullptr;
        return 0;
    }

    // A turn that ended without an answer still gets its assistant line,
    // wherever the user's message went: the next request then does not send
    // two user messages in a row, and says what the turn changed. Recording
    // it is best effort; the turn's own failure is what the caller hears of.
    void note_unanswered(std::string_view error) noexcept {
        tw::guarded_void([&] {
            bool cancelled = opts_.cancel && __atomic_load_n(opts_.cancel, __ATOMIC_RELAXED);
            std::string note = tw::unanswered_note(cancelled, error, changes_);
            tw::OwnedBuf ignored;
            if (conv_awaits_answer_ && tw_conv_push(&conv_, "assistant", nullptr, note.c_str()) == 0)
                log_last(*ignored.get());
            if (transcript_awaits_answer_) transcript_.append("assistant", note.c_str(), ignored.get());
        });
    }

    // Every record the turn appended, to the transcript and the
    // conversation log, is on stable storage when this returns 0.
    int finish_transcript(tw_buf &err) noexcept {
        return tw::guarded(-1, &err, out_of_memory, [&] {
            if (!agent_.session) return 0;
            int transcript = transcript_.finish(&err);
            return conversation_.finish(&err) == 0 && transcript == 0 ? 0 : -1;
        });
    }

  private:
    // The conversation as sent goes to the session's log beside the
    // transcript, for an exact resume: a caller's running conversation
    // only, never the temporary one of a run without it.
    bool logs_conversation() const noexcept { return agent_.session && agent_.conv; }
    int log_last(tw_buf &err) {
        if (!logs_conversation()) return 0;
        return conversation_.message(conv_.messages[conv_.count - 1], &err);
    }
    int log_whole() { return conversation_.whole(conv_, &err_); }

    // Text the user entered while the agent worked becomes a user message.
    int take_injected_input() {
        if (!opts_.inject) return 0;
        tw::OwnedBuf extra;
        if (tw_buf_init(extra.get()) != 0) return no_memory(err_);
        if (opts_.inject(opts_.inject_ctx, extra.get()) <= 0 || extra->len == 0) return 0;
        if (tw_conv_push(&conv_, "user", nullptr, extra.c_str()) != 0) return no_memory(err_);
        if (agent_.session) {
            tw::OwnedBuf ignored; // a lost transcript line must not end the turn
            transcript_.append("user", extra.c_str(), ignored.get());
            log_last(*ignored.get());
        }
        return 0;
    }

    int ask_model(tw_reply &reply) noexcept {
        // What the turn wrote so far reaches the disk while the model works.
        std::function<void()> work;
        if (agent_.session)
            work = [transcript = transcript_.flush_work(), conversation = conversation_.flush_work()] {
                transcript();
                conversation();
            };
        tw::RequestWork flush(std::move(work));
        const tw_transport &t = agent_.transport;
        if (opts_.on_delta && t.stream) return t.stream(t.ctx, &conv_, &reply, &err_, opts_.on_delta, opts_.on_delta_ctx);
        return t.send(t.ctx, &conv_, &reply, &err_);
    }

    // The status, the endpoint's own words and, where the cause is known,
    // what to do about it.
    int failed_status(const tw_reply &reply) {
        std::string words = tw::endpoint_words(reply.text ? reply.text : "");
        const char *hint = tw::status_hint(reply.status);
        return tw::fail(&err_, "agent: transport status %ld%s%s%s%s%s", reply.status, words.empty() ? "" : ": ",
                        words.c_str(), hint ? " (" : "", hint ? hint : "", hint ? ")" : "");
    }

    int take_answer(const tw_reply &reply, tw_buf &answer) {
        const char *text = reply.text ? reply.text : "";
        tw::append(&answer, text);
        if (tw_conv_push(&conv_, "assistant", nullptr, text) != 0) return no_memory(err_);
        conv_awaits_answer_ = false;
        if (log_last(err_) != 0) return -1;
        if (agent_.session && transcript_.append("assistant", text, &err_) != 0) return -1;
        return 0;
    }

    // Fills the observation buffer for one call.
    void observe(const char *name, const char *arguments) {
        const tw_tool *tool = tw_registry_find(agent_.registry, name);
        if (!tool) {
            tw::appendf(&observation_, "error: unknown tool '%s'", name);
            return;
        }
        std::optional<std::string> secret = tw::secret_store_reason(name, arguments);
        if ((secret || (tool->flags != 0 && !opts_.autonomous)) && !operator_agrees(opts_, *tool, arguments, secret)) {
            ++agent_.denials;
            tw::append(&observation_, "error: denied by operator");
            if (secret)
                tw::appendf(&observation_, " (%s; allow_secret_files in the configuration lets it pass)",
                            secret->c_str());
        } else {
            if (tool->flags != 0) note_change(name, arguments);
            if (tool->handler(arguments, &observation_, tool->user_data) != 0)
                tw::appendf(&observation_, "error: tool '%s' failed", name);
        }
    }

    // A changing tool about to run, once per thing it acts on.
    void note_change(const char *name, const char *arguments) {
        std::string label = tw::change_label(name, arguments);
        for (const std::string &earlier : changes_)
            if (earlier == label) return;
        changes_.push_back(label);
    }

    int handle_call(const tw_tool_call &call) {
        const char *name = call.name ? call.name : "";
        const char *arguments = call.arguments ? call.arguments : "";
        tw_buf_clear(&observation_);
        tw_logf("tool", "%s %s", name, arguments);
        if (opts_.on_tool) opts_.on_tool(opts_.on_tool_ctx, name, arguments);
        ++agent_.tool_calls;
        streak_.note(name, arguments);
        observe(name, arguments);
        tw::redact_secrets(&observation_); // before the log, the screen, the model and the transcript
        const char *text = observation_.data ? observation_.data : "";
        tw_logf("observation", "%s", text);
        if (std::strncmp(text, "error", 5) == 0) tw_logf("tool failed", "%s: %s", name, text);
        if (opts_.on_observation) opts_.on_observation(opts_.on_observation_ctx, name, text);
        tw_msg message{};
        message.role = const_cast<char *>("tool");
        message.name = const_cast<char *>(name);
        message.tool_call_id = call.id;
        message.content = const_cast<char *>(text);
        if (tw_conv_add(&conv_, &message) != 0) return no_memory(err_);
        if (log_last(err_) != 0) return -1;
        if (agent_.session && transcript_.append("observation", text, &err_) != 0) return -1;
        return 0;
    }

    tw_agent &agent_;
    const tw_agent_opts &opts_;
    tw_conv &conv_;
    tw_buf &observation_;
    tw_buf &err_;
    std::vector<std::string> changes_; // the changing tools this turn ran
    tw::CallStreak streak_{tw::repeat_limit()};
    // Whether the user's message is there with no assistant line after it yet.
    bool conv_awaits_answer_ = false;
    bool transcript_awaits_answer_ = false;
    tw::sessions::TranscriptBatch transcript_;
    tw::sessions::ConversationBatch conversation_;
};

} // namespace

extern "C" TW_API int tw_agent_run(tw_agent *agent, const char *input, tw_buf *answer, tw_buf *err) noexcept {
    if (!agent || !agent->registry || !agent->opts || agent->opts->steps == 0 || !input || !answer || !err)
        return -1;
    return tw::guarded(-1, err, out_of_memory, [&] {
        TempConv temp;
        tw_conv &conv = agent->conv ? *agent->conv : *temp.get();
        tw_buf_clear(answer);
        if (agent->host) tw_host_turn(agent->host);
        tw::OwnedBuf observation;
        if (tw_buf_init(observation.get()) != 0) return no_memory(*err);
        const size_t earlier = err->len; // err is not cleared: this turn's reason follows what it holds
        Run run(*agent, conv, *observation.get(), *err);
        int rc = run.add_user_input(input) == 0 ? run.loop(*answer) : -1;
        if (rc != 0) {
            run.note_unanswered(std::string_view(err->data ? err->data : "", err->len).substr(earlier));
            tw::OwnedBuf ignored; // the turn's own failure is what the caller hears of
            run.finish_transcript(*ignored.get());
            return rc;
        }
        return run.finish_transcript(*err);
    });
}
