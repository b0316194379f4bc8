// Reading the sessions directory back: the newest transcript, the last
// session opened in a working directory, and the folder history report.
// Bad files are skipped, never reported.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/boundary.hpp"
#include "platform/dir.hpp"
#include "platform/fail.hpp"
#include "platform/field.hpp"
#include "platform/lines.hpp"
#include "sessions/store.hpp"
#include "tarnwick.h"

using tw::sessions::meta_path;

namespace {

constexpr std::size_t kMaxFoundId = 127;
constexpr std::size_t kMetaLine = 600;
constexpr std::size_t kMaxCwd = 511;
constexpr std::size_t kMaxCollected = 64;
constexpr std::size_t kHistoryPiece = 2048;
constexpr std::size_t kMaxQuestion = 511;

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string cut(std::string_view s, std::size_t max) { return std::string(s.substr(0, max)); }

// The working directory recorded in dir/id.meta: the rest of its first line
// that begins with "cwd=", cut at CR or LF. Nothing when there is no such
// line or no file: that session has no known working directory.
std::optional<std::string> meta_cwd(const std::string &dir, std::string_view id) {
    tw::LineFile file;
    if (!file.open(meta_path(dir, id))) return std::nullopt;
    std::string line;
    while (file.next(line, kMetaLine)) {
        if (line.rfind("cwd=", 0) != 0) continue;
        std::string_view value = std::string_view(line).substr(4);
        value = value.substr(0, value.find_first_of("\r\n"));
        return cut(value, kMaxCwd);
    }
    return std::nullopt;
}

struct Found {
    std::string id;
    time_t when;
};

// Sessions with a .meta file whose working directory is cwd (any known one
// when cwd is NULL), in listing order, with the .meta modification time.
// Stops once `most` are held.
bool collect_opened(const std::string &dir, const char *cwd, std::size_t most, std::vector<Found> &found) {
    return tw::list_dir(dir, [&](std::string_view name) {
        if (name.size() <= 5 || !ends_with(name, ".meta")) return true;
        std::string_view id = name.substr(0, name.size() - 5);
        struct stat st {};
        if (::stat(meta_path(dir, id).c_str(), &st) != 0) return true;
        std::optional<std::string> recorded = meta_cwd(dir, id);
        if (!recorded || (cwd && *recorded != cwd)) return true;
        found.push_back({cut(id, kMaxFoundId), st.st_mtime});
        return found.size() < most;
    });
}

// The entry with the largest time; on equal times the one listed later.
// The newest transcript is never one dated before the epoch.
const Found *newest(const std::vector<Found> &found, bool from_epoch) {
    const Found *best = nullptr;
    for (const Found &f : found)
        if ((!from_epoch || f.when >= 0) && (!best || f.when >= best->when)) best = &f;
    return best;
}

int give_id(const Found *best, char *id_out, std::size_t size) {
    if (!best) return -1;
    tw::copy_field(id_out, size, best->id);
    return 0;
}

struct TranscriptSummary {
    std::size_t figure = 0;
    std::string question;
};

// Reads the transcript in pieces of at most 2047 bytes; the figure is half
// the number of pieces and the question is the raw (still escaped) text of
// the last piece holding a user record.
TranscriptSummary summarise(const std::string &dir, const std::string &id) {
    TranscriptSummary summary;
    tw::LineFile file;
    std::string path = cut(dir, 500) + "/" + cut(id, 120) + ".jsonl";
    if (!file.open(path)) return summary;
    std::size_t pieces = 0;
    std::string piece, last_user;
    while (file.next(piece, kHistoryPiece)) {
        ++pieces;
        if (piece.find("\"role\":\"user\"") != std::string::npos) last_user = cut(piece, 511);
    }
    summary.figure = pieces / 2;
    std::size_t at = last_user.find("\"text\":\"");
    if (at != std::string::npos) {
        std::string_view rest = std::string_view(last_user).substr(at + 8);
        summary.question = cut(rest.substr(0, rest.find('"')), kMaxQuestion);
    }
    return summary;
}

std::string local_minute(time_t when) {
    struct tm tm {};
    char text[32] = "";
    if (localtime_r(&when, &tm)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
    return text;
}

} // namespace

extern "C" TW_API int tw_session_latest(const char *dir, char *id_out, size_t size) noexcept {
    return tw::guarded(-1, [&] {
        if (!dir || !id_out) return -1;
        std::vector<Found> found;
        bool listed = tw::list_dir(dir, [&](std::string_view name) {
            if (name.rfind("sess-", 0) != 0 || !ends_with(name, ".jsonl")) return true;
            std::string path = std::string(dir) + "/" + std::string(name);
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                found.push_back({cut(name.substr(0, name.size() - 6), kMaxFoundId), st.st_mtime});
            return true;
        });
        return listed ? give_id(newest(found, true), id_out, size) : -1;
    });
}

extern "C" TW_API int tw_session_last_for(const char *dir, const char *cwd, char *id_out, size_t size) noexcept {
    return tw::guarded(-1, [&] {
        if (!dir || !cwd || !id_out) return -1;
        std::vector<Found> found;
        if (!collect_opened(dir, cwd, SIZE_MAX, found)) return -1;
        return give_id(newest(found, false), id_out, size);
    });
}

extern "C" TW_API int tw_session_folder_history(const char *dir, const char *cwd, int limit, tw_buf *out) noexcept {
    return tw::guarded(0, [&] {
        if (!out) return 0;
        const char *shown_dir = dir ? dir : "";
        std::vector<Found> found;
        if (!dir || !collect_opened(dir, cwd, kMaxCollected, found)) {
            tw::appendf(out, "no sessions in %s\n", shown_dir);
            return 0;
        }
        if (found.empty()) {
            tw::appendf(out, "no sessions in %s%s%s\n", dir, cwd ? " for " : "", cwd ? cwd : "");
            return 0;
        }
        std::stable_sort(found.begin(), found.end(),
                         [](const Found &a, const Found &b) { return a.when > b.when; });
        std::size_t shown = std::min<std::size_t>(static_cast<unsigned>(limit), found.size());
        for (std::size_t i = 0; i < shown; ++i) {
            TranscriptSummary s = summarise(dir, found[i].id);
            bool asked = !s.question.empty();
            tw::appendf(out, "%s  %s  %zu records%s%s\n", local_minute(found[i].when).c_str(), found[i].id.c_str(),
                        s.figure, asked ? "  last: " : "", asked ? s.question.c_str() : "");
        }
        if (found.size() > shown) tw::appendf(out, "(%zu more)\n", found.size() - shown);
        return 0;
    });
}
