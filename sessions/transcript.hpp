// Writing transcript records: one record is one write call in append mode,
// so processes sharing a transcript never interleave inside a record. What
// differs is when the records reach stable storage: a single append flushes
// at once, a turn's batch once for all the records it wrote.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "sessions/flush_batch.hpp"
#include "tarnwick.h"

namespace tw::sessions {

// The record line for role and text, ended by its line feed.
std::string record_line(const char *role, const char *text);

// A transcript just created must still be found after a crash, so its
// directory is flushed once, at the first flush of a record in it. A
// transcript that already existed costs no directory flush.
void note_created(const char *dir);
// Flushes dir if a transcript was created in it and not yet flushed: 0, or
// the errno of a failed flush (it is tried again next time).
int flush_created(const char *dir);

// Appends line to the file at path (created 0600) in one write call; 0, or
// -1 with "session: cannot open ..." or "session: write failed: ..." in err.
int write_line(const std::string &path, std::string_view line, tw_buf *err);
// What was written to path reaches the disk, and so does its name when it
// was created in dir (note_created): 0 or an errno.
int flush_file(const std::string &path, const char *dir);

// One record, on stable storage when this returns 0; -1 with the message in err.
int append_now(const tw_session &session, const char *role, const char *text, tw_buf *err);

// The records of one agent turn. append writes a record at once;
// flush_work is the flush of what was written so far, for a request in
// flight to do (core/request_work.hpp); finish flushes what is left, so when
// it returns 0 every appended record is on stable storage.
class TranscriptBatch {
  public:
    explicit TranscriptBatch(const tw_session *session) noexcept;
    TranscriptBatch(const TranscriptBatch &) = delete;
    TranscriptBatch &operator=(const TranscriptBatch &) = delete;

    // 0, or -1 with "session: cannot open ..." or "session: write failed: ..." in err.
    int append(const char *role, const char *text, tw_buf *err);
    std::function<void()> flush_work() noexcept { return batch_.flush_work(); }
    // 0, or -1 with "session: write failed: ..." in err.
    int finish(tw_buf *err) { return batch_.finish(err); }

  private:
    const tw_session *session_;
    FlushBatch batch_;
};

} // namespace tw::sessions
