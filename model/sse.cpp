// The accumulator for a streamed chat-completions response: consumes
// Server-Sent Events lines, reports what each made visible, and builds the
// reply (tool calls and their JSON array included) once the stream ends.
#include <cstdlib>
#include <cstring>
#include <string>

#include "model/model.hpp"
#include "platform/boundary.hpp"
#include "platform/owned_buf.hpp"

namespace tw::model {
namespace {

const char *const too_many = "sse: too many tool calls";

bool append(tw_buf *buf, const char *text) { return tw_buf_puts(buf, text) == 0; }

// A later count replaces an earlier one; a chunk without one leaves it.
void take_count(long &count, const mcp_json *usage, const char *name, const char *fallback) {
    // A negative result stands for no count and keeps the earlier value; a reported 0 does replace
    // it.
    long v = usage_count(usage, name, fallback);
    if (v >= 0) count = v;
}

// The slot for a tool-call element, opening any slots up to it; NULL with a
// message in err when the position is out of range.
tw_sse_slot *slot_for(tw_sse *sse, const mcp_json *element, tw_buf *err) {
    long pos = mcp_arg_int(element, "index", -1);
    // An element without a usable index continues the last open slot, so with three slots open it
    // goes to slot 2; with none open it starts slot 0.
    if (pos < 0) pos = sse->nslots ? static_cast<long>(sse->nslots) - 1 : 0;
    if (pos >= TW_SSE_SLOTS) return tw_buf_puts(err, too_many), nullptr;
    // An index may skip ahead: index 2 with no slots open opens 0, 1 and 2, and the first two keep
    // seen at 0 until something arrives for them. nslots grows only after the buffer is
    // initialised, because tw_sse_free releases exactly the slots below it.
    while (sse->nslots <= static_cast<std::size_t>(pos)) {
        tw_sse_slot &s = sse->slots[sse->nslots];
        s = tw_sse_slot{};
        if (tw_buf_init(&s.arguments) != 0) return tw_buf_puts(err, too_many), nullptr;
        ++sse->nslots;
    }
    return &sse->slots[pos];
}

// -1 on failure, else whether a name became visible.
int take_tool_call(tw_sse *sse, const mcp_json *element, tw_buf *delta, tw_buf *err) {
    tw_sse_slot *slot = slot_for(sse, element, err);
    if (!slot) return -1;
    int visible = 0;
    const char *id = mcp_arg_string(element, "id");
    // The first id wins, and so does the first name below; repeats in later chunks are ignored.
    // Arguments are the opposite: each fragment is appended, so {"a" followed by :1} builds
    // {"a":1}.
    if (id && !slot->id) {
        if (!(slot->id = dup_text(id))) return -1;
        slot->seen = 1;
    }
    const mcp_json *function = mcp_arg(element, "function");
    if (!function || function->kind != MCP_OBJECT) return visible;
    const char *name = mcp_arg_string(function, "name");
    if (name && !slot->name) {
        if (!(slot->name = dup_text(name))) return -1;
        slot->seen = 1;
        // The name is the only part of a call put into delta. A chunk that brings only arguments
        // therefore returns 0 and shows nothing.
        if (!append(delta, name)) return -1;
        visible = 1;
    }
    const char *arguments = mcp_arg_string(function, "arguments");
    if (arguments && !append(&slot->arguments, arguments)) return -1;
    return visible;
}

// Returns -1 on failure, 1 when the line had something to show, otherwise 0. Text is added to
// delta without clearing it, so the caller empties it between lines, as stream_attempt does.
int take_line(tw_sse *sse, const char *line, tw_buf *delta, tw_buf *err) {
    line += std::strspn(line, " \t");
    if (!*line || *line == ':' || *line == '\n') return 0;
    // Other SSE fields and stray text are passed over without an error; stream_attempt keeps such
    // lines itself to explain a failure. Each data line must be a complete JSON document, since
    // lines are not joined.
    if (std::strncmp(line, "data:", 5) != 0) return 0;
    const char *payload = line + 5;
    payload += std::strspn(payload, " ");
    // Compared by prefix, so the line feed still attached to the line does not matter. It has to
    // come before the parse, because [DONE] is not valid JSON.
    if (std::strncmp(payload, "[DONE]", 6) == 0) {
        sse->done = 1;
        return 0;
    }
    JsonTree chunk(mcp_parse(payload));
    if (!chunk) return tw_buf_printf(err, "sse: unparseable data line: %.200s", one_line(payload).c_str()), -1;

    // Read before the delta is looked for: the chunk with the token counts may have no choice in
    // it, and the return below would lose them.
    if (const mcp_json *usage = mcp_arg(chunk.get(), "usage"); usage && usage->kind == MCP_OBJECT) {
        take_count(sse->prompt_tokens, usage, "prompt_tokens", "input_tokens");
        take_count(sse->completion_tokens, usage, "completion_tokens", "output_tokens");
    }
    const mcp_json *d = mcp_arg(mcp_array_at(mcp_arg(chunk.get(), "choices"), 0), "delta");
    if (!d || d->kind != MCP_OBJECT) return 0;

    int visible = 0;
    // Text goes to two places: sse->content gathers the whole answer for finish, delta holds only
    // what this line added. An empty string still counts as visible, which is why stream_attempt
    // also checks the length of delta.
    if (const char *content = mcp_arg_string(d, "content")) {
        if (!append(&sse->content, content) || !append(delta, content)) return -1;
        visible = 1;
    }
    // Kept apart from the answer: finish does not copy it into the reply, and stream_attempt tells
    // reasoning from answer text by which of the two buffers grew.
    if (const char *reasoning = mcp_arg_string(d, "reasoning_content")) {
        if (!append(&sse->reasoning, reasoning) || !append(delta, reasoning)) return -1;
        visible = 1;
    }
    const mcp_json *calls = mcp_arg(d, "tool_calls");
    for (std::size_t i = 0; i < mcp_array_len(calls); ++i) {
        int r = take_tool_call(sse, mcp_array_at(calls, i), delta, err);
        if (r < 0) return -1;
        visible |= r;
    }
    return visible;
}

// The calls and their JSON array from the slots.
int take_calls(const tw_sse *sse, tw_reply *reply) {
    if (!alloc_calls(reply, sse->nslots)) return -1;
    OwnedBuf json;
    bool ok = tw_buf_puts(json.get(), "[") == 0;
    for (std::size_t i = 0; ok && i < sse->nslots; ++i) {
        const tw_sse_slot &s = sse->slots[i];
        tw_tool_call &c = reply->calls[i];
        // Raised before the strings are copied, so if a copy fails, the reply that finish passes
        // to tw_reply_free already counts this half-filled entry.
        reply->ncalls = i + 1;
        c.id = dup_text(s.id ? s.id : "call-0");
        c.name = dup_text(s.name ? s.name : "");
        c.arguments = dup_text(s.arguments.data ? s.arguments.data : "");
        // The arguments are written as a JSON string, not as an object: {"a":1} becomes
        // "{\"a\":1}". The chain stops at the first failure, and ok then ends the loop.
        ok = c.id && c.name && c.arguments && tw_buf_puts(json.get(), i ? ",{\"id\":\"" : "{\"id\":\"") == 0 &&
             tw_json_escape(json.get(), c.id) == 0 &&
             tw_buf_puts(json.get(), "\",\"type\":\"function\",\"function\":{\"name\":\"") == 0 &&
             tw_json_escape(json.get(), c.name) == 0 && tw_buf_puts(json.get(), "\",\"arguments\":\"") == 0 &&
             tw_json_escape(json.get(), c.arguments) == 0 && tw_buf_puts(json.get(), "\"}}") == 0;
    }
    ok = ok && tw_buf_puts(json.get(), "]") == 0 && (reply->tool_calls_json = dup_text(json.view()));
    return ok ? 0 : -1;
}

// Everything is copied, so the reply outlives the accumulator. The old contents of reply are
// overwritten without being freed; the caller must have released them.
int finish(const tw_sse *sse, tw_reply *reply) {
    *reply = tw_reply{};
    // The events carry no HTTP status, so a finished stream is given 200.
    reply->status = 200;
    reply->prompt_tokens = sse->prompt_tokens;
    reply->completion_tokens = sse->completion_tokens;
    if (!(reply->text = dup_text(sse->content.data ? sse->content.data : ""))) return -1;
    bool any_seen = false;
    // One slot with an id or a name is enough; take_calls then turns every open slot into a call,
    // including those opened only to fill a gap.
    for (std::size_t i = 0; i < sse->nslots; ++i) any_seen = any_seen || sse->slots[i].seen;
    // Argument fragments alone do not make a tool call.
    if (!any_seen) return 0;
    if (take_calls(sse, reply) != 0) {
        // The text was copied already, so a failure here has to release it along with the calls
        // built so far.
        tw_reply_free(reply);
        return -1;
    }
    return 0;
}

} // namespace
} // namespace tw::model

extern "C" TW_API tw_sse *tw_sse_new(void) noexcept {
    // Zeroed memory is the starting state: no slots, counts of 0 and done unset. It also means
    // tw_sse_free has no slots to walk when an initialisation below fails.
    auto *sse = static_cast<tw_sse *>(std::calloc(1, sizeof(tw_sse)));
    if (!sse) return nullptr;
    if (tw_buf_init(&sse->content) != 0 || tw_buf_init(&sse->reasoning) != 0) {
        tw_sse_free(sse);
        return nullptr;
    }
    return sse;
}

extern "C" TW_API void tw_sse_free(tw_sse *sse) noexcept {
    if (!sse) return;
    for (std::size_t i = 0; i < sse->nslots; ++i) {
        std::free(sse->slots[i].id);
        std::free(sse->slots[i].name);
        tw_buf_free(&sse->slots[i].arguments);
    }
    tw_buf_free(&sse->content);
    tw_buf_free(&sse->reasoning);
    std::free(sse);
}

extern "C" TW_API int tw_sse_line(tw_sse *sse, const char *line, tw_buf *delta, tw_buf *err) noexcept {
    if (!sse || !line || !delta) return -1;
    // An exception leaving a noexcept function would end the process, so the work runs inside
    // guarded.
    return tw::guarded(-1, [&] { return tw::model::take_line(sse, line, delta, err); });
}

// Does not require [DONE]: a stream cut short still yields what it gathered, and tw_sse_done lets
// the caller tell the difference. The last parameter is unused, so failure shows only as -1.
extern "C" TW_API int tw_sse_finish(tw_sse *sse, tw_reply *reply, tw_buf *) noexcept {
    if (!sse || !reply) return -1;
    return tw::guarded(-1, [&] { return tw::model::finish(sse, reply); });
}

// Gives the latest counts, not a sum. They are written even when the result is 0; only a null sse
// leaves the outputs untouched.
extern "C" TW_API int tw_sse_usage(const tw_sse *sse, long *prompt, long *completion) noexcept {
    if (!sse) return 0;
    if (prompt) *prompt = sse->prompt_tokens;
    if (completion) *completion = sse->completion_tokens;
    return sse->prompt_tokens > 0 || sse->completion_tokens > 0;
}

extern "C" TW_API int tw_sse_done(const tw_sse *sse) noexcept { return sse ? sse->done : 0; }

// Null until the slot's name has arrived. The string belongs to sse and stays valid until
// tw_sse_free, since a name once set is not replaced.
extern "C" TW_API const char *tw_sse_tool_start(const tw_sse *sse, size_t index) noexcept {
    return sse && index < sse->nslots ? sse->slots[index].name : nullptr;
}
