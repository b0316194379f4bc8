// Restoring a conversation from a session transcript: the "user" and
// "assistant" records, in file order; anything unreadable is skipped, but a
// record glued to a torn one is still found.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/boundary.hpp"
#include "platform/json.hpp"
#include "platform/lines.hpp"
#include "sessions/store.hpp"
#include "tarnwick.h"

namespace {
constexpr std::size_t kLoadLine = 8192;
constexpr std::string_view kRecordStart = "{\"role\":\"";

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
        std::string line;
        // A record longer than the line buffer arrives in pieces that do not
        // parse, so it is skipped rather than restored cut.
        while (file.next(line, kLoadLine)) {
            if (line[0] != '{') continue;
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
