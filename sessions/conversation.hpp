// The conversation log: beside a session's transcript, every message of the
// conversation exactly as the model was sent it, so a resumed session sends
// the same messages again. Written by the agent loop, read back on resume.
#pragma once

#include <functional>
#include <string_view>

#include "sessions/flush_batch.hpp"
#include "tarnwick.h"

namespace tw::sessions {

// Whether the session has a conversation log yet.
bool has_conversation(const tw_session &session);

// Appends the whole conversation as one record that replaces everything
// before it, on stable storage when it returns 0: for a conversation
// rewritten outside a turn (compacted on request, the start of a fork).
// -1 with a message in err.
int record_conversation(const tw_session &session, const tw_conv &conv, tw_buf *err);

// The conversation log's records of one agent turn, written at once and
// brought to stable storage when the turn's transcript records are: by the
// request in flight (flush_work) and at the end of the turn (finish). A
// batch without a session does nothing.
class ConversationBatch {
  public:
    explicit ConversationBatch(const tw_session *session) noexcept;
    ConversationBatch(const ConversationBatch &) = delete;
    ConversationBatch &operator=(const ConversationBatch &) = delete;

    // One message appended; 0, or -1 with the message in err.
    int message(const tw_msg &message, tw_buf *err);
    // The whole conversation, replacing what came before (the first turn of
    // a session new to the log, a compaction); 0, or -1 with the message in err.
    int whole(const tw_conv &conv, tw_buf *err);
    std::function<void()> flush_work() noexcept { return batch_.flush_work(); }
    // 0, or -1 with "session: write failed: ..." in err.
    int finish(tw_buf *err) { return batch_.finish(err); }

  private:
    int write(std::string_view line, tw_buf *err);
    const tw_session *session_;
    FlushBatch batch_;
};

} // namespace tw::sessions
