// Work that can wait as long as a model request is in flight, such as
// flushing the transcript: the agent loop leaves it for the request it is
// about to make, and a transport that starts a child (curl) does it once the
// child runs, so it costs the turn nothing. Work no transport took is
// dropped when the request is over; the one who left it then does it.
#pragma once

#include <functional>

namespace tw {

// Leaves work for the next request made on this thread, until it goes.
class RequestWork {
  public:
    explicit RequestWork(std::function<void()> work) noexcept;
    ~RequestWork();
    RequestWork(const RequestWork &) = delete;
    RequestWork &operator=(const RequestWork &) = delete;
};

// The work left for the request this thread is making, handed over once;
// empty when there is none.
std::function<void()> take_request_work() noexcept;

} // namespace tw
