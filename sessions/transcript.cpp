// Transcript records and when they reach stable storage; see transcript.hpp.
#include "sessions/transcript.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/buf.hpp"
#include "platform/fail.hpp"
#include "platform/fd.hpp"
#include "platform/owned_buf.hpp"
#include "sessions/store.hpp"

namespace tw::sessions {
namespace {

// Guards created_dirs. flush_created also holds it during the fsync, so a second caller waits for
// the outcome instead of finding the entry still pending.
std::mutex created_lock;
std::vector<std::string> created_dirs; // directories holding a name not yet flushed

int write_record(const tw_session &session, const char *role, const char *text, tw_buf *err) {
    return write_line(transcript_path(session.dir, session.id), record_line(role, text), err);
}

int flush_transcript(const tw_session &session) {
    return flush_file(transcript_path(session.dir, session.id), session.dir);
}

} // namespace

// One record, one write call, on a descriptor of its own: a file that stops
// taking writes is noticed at the record it refuses.
int write_line(const std::string &path, std::string_view line, tw_buf *err) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return fail(err, "session: cannot open %s: %s", path.c_str(), std::strerror(errno));
    // Cleared so that a failed write_all which sets no errno is reported as EIO, not as some
    // earlier error.
    errno = 0;
    if (!write_all(fd.get(), line.data(), line.size()))
        return fail(err, "session: write failed: %s", std::strerror(errno ? errno : EIO));
    return 0;
}

// The file is opened afresh, as the writing descriptor is already closed; fdatasync covers the
// file's data whoever wrote it. The directory follows only once the data is down.
int flush_file(const std::string &path, const char *dir) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::fdatasync(fd.get()) != 0) return errno;
    return flush_created(dir);
}

// Role "user" and text "hi" give {"role":"user","text":"hi"} and a line feed. Restore and history
// search for these exact bytes, so key order and spacing must stay.
std::string record_line(const char *role, const char *text) {
    OwnedBuf record;
    append(record.get(), "{\"role\":\"");
    append_json(record.get(), role);
    append(record.get(), "\",\"text\":\"");
    append_json(record.get(), text);
    append(record.get(), "\"}\n");
    return std::string(record.view());
}

// Several transcripts created in one directory share an entry, since one fsync covers all their
// names.
void note_created(const char *dir) {
    std::lock_guard<std::mutex> hold(created_lock);
    if (std::find(created_dirs.begin(), created_dirs.end(), dir) == created_dirs.end()) created_dirs.emplace_back(dir);
}

int flush_created(const char *dir) {
    std::lock_guard<std::mutex> hold(created_lock);
    auto pending = std::find(created_dirs.begin(), created_dirs.end(), dir);
    if (pending == created_dirs.end()) return 0;
    Fd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) return errno;
    // Reached only after a successful fsync; a failure keeps the entry for the next flush.
    created_dirs.erase(pending);
    return 0;
}

int append_now(const tw_session &session, const char *role, const char *text, tw_buf *err) {
    if (write_record(session, role, text, err) != 0) return -1;
    // When only the flush fails, the record is already in the file, so appending it again would
    // duplicate it.
    if (int e = flush_transcript(session)) return fail(err, "session: write failed: %s", std::strerror(e));
    return 0;
}

// The flush keeps the pointer, not a copy, so the session must outlive the batch. A null one is
// harmless until append, which dereferences it.
TranscriptBatch::TranscriptBatch(const tw_session *session) noexcept
    : session_(session), batch_([session] { return flush_transcript(*session); }) {}

int TranscriptBatch::append(const char *role, const char *text, tw_buf *err) {
    if (write_record(*session_, role, text, err) != 0) return -1;
    batch_.wrote();
    return 0;
}

} // namespace tw::sessions
