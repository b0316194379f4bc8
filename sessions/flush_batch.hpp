// When a turn's records reach stable storage: the records are written at
// once, and one flush covers all those written since the last, done by the
// request in flight (core/request_work.hpp) or at the end of the turn. The
// transcript and the conversation log each keep one.
#pragma once

#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

#include "platform/fail.hpp"
#include "tarnwick.h"

namespace tw::sessions {

class FlushBatch {
  public:
    // flush brings what was written to stable storage: 0 or an errno.
    explicit FlushBatch(std::function<int()> flush) noexcept : flush_(std::move(flush)) {}
    FlushBatch(const FlushBatch &) = delete;
    FlushBatch &operator=(const FlushBatch &) = delete;

    // A record was written and waits for the next flush.
    void wrote() noexcept { unflushed_ = true; }
    std::function<void()> flush_work() noexcept {
        return [this] { flush(); };
    }
    // 0 once everything written is on stable storage, or -1 with
    // "session: write failed: ..." in err.
    int finish(tw_buf *err) {
        flush();
        int e = std::exchange(flush_errno_, 0);
        return e ? fail(err, "session: write failed: %s", std::strerror(e)) : 0;
    }

  private:
    void flush() {
        if (!unflushed_ || flush_errno_) return;
        unflushed_ = false;
        flush_errno_ = flush_();
    }
    std::function<int()> flush_;
    bool unflushed_ = false;
    int flush_errno_ = 0; // what a flush failed with, kept for finish to report
};

} // namespace tw::sessions
