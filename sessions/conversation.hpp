// The conversation log: beside a session's transcript, every message of the
// conversation exactly as the model was sent it, so a resumed session sends
// the same messages again. Written by the agent loop, read back on resume.
#pragma once

#include "tarnwick.h"

namespace tw::sessions {

// Whether the session has a conversation log yet.
bool has_conversation(const tw_session &session);

// Appends one message; on stable storage when it returns 0. -1 with a
// message in err.
int record_message(const tw_session &session, const tw_msg &message, tw_buf *err);

// Appends the whole conversation as one record that replaces everything
// before it: for a conversation rewritten rather than grown (a compaction,
// a fork, the first turn of a session restored from its transcript).
int record_conversation(const tw_session &session, const tw_conv &conv, tw_buf *err);

} // namespace tw::sessions
