// Restoring a conversation from a session transcript: the "user" and
// "assistant" records, in file order, however long; anything unreadable is
// skipped, but a record glued to a torn one is still found.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/reply_limit.hpp"
#include "platform/boundary.hpp"
#include "platform/json.hpp"
#include "platform/lines.hpp"
#include "sessions/store.hpp"
#include "tarnwick.h"

namespace {
constexpr std::string_view kRecordStart = "{\"role\":\"";

// The longest record restored. An answer is at most as long as the reply
// that carried it, and its escaped form here about as long as the escaped
// form it arrived in; twice the reply limit leaves room for any record the
// agent wrote. A longer line is skipped piece by piece, never held whole.
std::size_t longest_record() {
    std::size_t reply = tw::reply_limit().value_or(tw::default_reply_limit);
    constexpr std::size_t envelope = 64;
    return reply < (SIZE_MAX - envelope) / 2 ? 2 * reply + envelope : SIZE_MAX - 1;
}

// The record a transcript line holds. A record glued to the end of one that
// a failed write cut short (on a full disk) is read from the last record
// start of the line: a record's text holds that sequence only escaped.
tw::JsonTree parse_record(const std::string &line) {
    tw::JsonTree record(mcp_parse(line.c_str()));
    if (record && mcp_arg_string(record.get(), "text")) return record;
    std::size_t glued = line.rfind(kRecordStart);
    if (glued != std::string::npos && glued > 0) record.reset(mcp_parse(line.c_str() + glued));
    return record;
}
} // namespace

extern "C" TW_API int tw_session_load(const tw_session *session, tw_conv *conv, size_t *loaded_out) noexcept {
    if (loaded_out) *loaded_out = 0;
    return tw::guarded(-1, [&] {
        if (!session || !conv) return -1;
        tw::LineFile file;
        if (!file.open(tw::sessions::transcript_path(session->dir, session->id))) return 0;
        std::size_t loaded = 0;
        const std::size_t longest = longest_record();
        std::string line;
        // A line longer than that arrives in pieces: none of them is a record,
        // not even one that looks like it.
        bool line_start = true;
        while (file.next(line, longest + 1)) {
            bool piece_of_longer = !line_start || (line.size() == longest && line.back() != '\n');
            line_start = line.back() == '\n';
            if (piece_of_longer || line[0] != '{') continue;
            tw::JsonTree record = parse_record(line);
            if (!record) continue;
            const char *role = mcp_arg_string(record.get(), "role");
            const char *text = mcp_arg_string(record.get(), "text");
            if (!role || !text) continue;
            if (std::strcmp(role, "user") != 0 && std::strcmp(role, "assistant") != 0) continue;
            if (tw_conv_push(conv, role, nullptr, text) == 0) ++loaded;
        }
        if (loaded_out) *loaded_out = loaded;
        return 0;
    });
}
