// The conversation log, dir/id.conv: one JSON line per message as sent
// (role, name, tool call id, content, tool calls, absent ones left out), or
// one line holding a whole conversation that replaces what came before.
// Appended like the transcript (one write call per record, on stable
// storage when the turn's transcript records are) and read back like it:
// torn and malformed lines are skipped.
#include "sessions/conversation.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/buf.hpp"
#include "platform/boundary.hpp"
#include "platform/fail.hpp"
#include "platform/json.hpp"
#include "platform/lines.hpp"
#include "platform/owned_buf.hpp"
#include "platform/owner.hpp"
#include "sessions/store.hpp"
#include "sessions/transcript.hpp"

namespace tw::sessions {
namespace {

constexpr std::string_view kMessageStart = "{\"role\":\"";
constexpr std::string_view kWholeStart = "{\"conversation\":[";

using Conv = Owner<tw_conv, tw_conv_free>;

void append_member(tw_buf *out, const char *key, const char *value) {
    if (!value) return;
    appendf(out, ",\"%s\":\"", key);
    append_json(out, value);
    append(out, "\"");
}

void append_message(tw_buf *out, const tw_msg &m) {
    append(out, kMessageStart.data());
    append_json(out, m.role);
    append(out, "\"");
    append_member(out, "name", m.name);
    append_member(out, "tool_call_id", m.tool_call_id);
    append_member(out, "content", m.content);
    append_member(out, "tool_calls", m.tool_calls);
    append(out, "}");
}

// One record in one write call, as the transcript's are; a new log's name
// is flushed with its first records.
int write_record(const tw_session &session, std::string_view record, tw_buf *err) {
    if (!has_conversation(session)) note_created(session.dir);
    return write_line(conversation_path(session.dir, session.id), record, err);
}

int flush_log(const tw_session &session) {
    return flush_file(conversation_path(session.dir, session.id), session.dir);
}

std::string message_record(const tw_msg &message) {
    OwnedBuf record;
    append_message(record.get(), message);
    append(record.get(), "\n");
    return std::string(record.view());
}

std::string whole_record(const tw_conv &conv) {
    OwnedBuf record;
    append(record.get(), kWholeStart.data());
    for (std::size_t i = 0; i < conv.count; ++i) {
        if (i > 0) append(record.get(), ",");
        append_message(record.get(), conv.messages[i]);
    }
    append(record.get(), "]}\n");
    return std::string(record.view());
}

// The message a record object describes; false when it is not one.
bool add_message(tw_conv &conv, const mcp_json *record) {
    tw_msg m{};
    m.role = const_cast<char *>(mcp_arg_string(record, "role"));
    m.content = const_cast<char *>(mcp_arg_string(record, "content"));
    if (!m.role || !m.content) return false;
    m.name = const_cast<char *>(mcp_arg_string(record, "name"));
    m.tool_call_id = const_cast<char *>(mcp_arg_string(record, "tool_call_id"));
    m.tool_calls = const_cast<char *>(mcp_arg_string(record, "tool_calls"));
    if (tw_conv_add(&conv, &m) != 0) throw std::bad_alloc();
    return true;
}

// Applies one record to conv: a message is appended, a whole conversation
// replaces conv. False when the value is no record.
bool apply(tw_conv &conv, const mcp_json *record) {
    const mcp_json *whole = mcp_arg(record, "conversation");
    if (!whole) return add_message(conv, record);
    Conv replacement;
    for (std::size_t i = 0; i < mcp_array_len(whole); ++i)
        if (!add_message(*replacement.get(), mcp_array_at(whole, i))) return false;
    std::swap(conv, *replacement.get());
    return true;
}

bool apply_from(tw_conv &conv, const std::string &line, std::size_t at) {
    JsonTree record(mcp_parse(line.c_str() + at));
    return record && apply(conv, record.get());
}

// A line is one record; after a write cut short by a full disk, the next
// record is glued to the torn one and starts at the last record start. A
// whole conversation is looked for first: the messages inside it start
// like records too.
bool apply_line(tw_conv &conv, const std::string &line) {
    if (apply_from(conv, line, 0)) return true;
    for (std::string_view start : {kWholeStart, kMessageStart}) {
        std::size_t glued = line.rfind(start);
        if (glued != std::string::npos && glued > 0 && apply_from(conv, line, glued)) return true;
    }
    return false;
}

} // namespace

bool has_conversation(const tw_session &session) {
    struct stat st;
    return ::stat(conversation_path(session.dir, session.id).c_str(), &st) == 0 && st.st_size > 0;
}

int record_conversation(const tw_session &session, const tw_conv &conv, tw_buf *err) {
    if (write_record(session, whole_record(conv), err) != 0) return -1;
    if (int e = flush_log(session)) return fail(err, "session: write failed: %s", std::strerror(e));
    return 0;
}

ConversationBatch::ConversationBatch(const tw_session *session) noexcept
    : session_(session), batch_([session] { return flush_log(*session); }) {}

int ConversationBatch::message(const tw_msg &message, tw_buf *err) { return write(message_record(message), err); }

int ConversationBatch::whole(const tw_conv &conv, tw_buf *err) { return write(whole_record(conv), err); }

int ConversationBatch::write(std::string_view line, tw_buf *err) {
    if (!session_) return 0;
    if (write_record(*session_, line, err) != 0) return -1;
    batch_.wrote();
    return 0;
}

} // namespace tw::sessions

namespace {

// Messages the operator's "continuing" line counts: the system message is
// the front-end's, not the session's.
std::size_t restored_messages(const tw_conv &conv) {
    std::size_t n = conv.count;
    if (n > 0 && std::strcmp(conv.messages[0].role, "system") == 0) --n;
    return n;
}

} // namespace

extern "C" TW_API int tw_session_resume(const tw_session *session, tw_conv *conv, size_t *loaded_out) noexcept {
    if (loaded_out) *loaded_out = 0;
    return tw::guarded(-1, [&] {
        if (!session || !conv) return -1;
        tw::LineFile file;
        tw::sessions::Conv restored;
        bool any = false;
        if (file.open(tw::sessions::conversation_path(session->dir, session->id))) {
            std::string line;
            while (file.next(line, SIZE_MAX))
                if (line[0] == '{' && tw::sessions::apply_line(*restored.get(), line)) any = true;
        }
        if (!any) return tw_session_load(session, conv, loaded_out) == 0 ? 0 : -1;
        std::swap(*conv, *restored.get());
        if (loaded_out) *loaded_out = restored_messages(*conv);
        return 1;
    });
}

extern "C" TW_API int tw_session_save_conversation(const tw_session *session, const tw_conv *conv,
                                                  tw_buf *err) noexcept {
    return tw::guarded(-1, err, "session: out of memory", [&] {
        if (!session || !conv) return tw::fail(err, "session: dir and id are required");
        return tw::sessions::record_conversation(*session, *conv, err);
    });
}
