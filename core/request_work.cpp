// The work left for a request, one slot per thread: each agent runs its
// requests on its own thread.
#include "core/request_work.hpp"

#include <utility>

namespace tw {
namespace {

thread_local std::function<void()> left_work;

} // namespace

RequestWork::RequestWork(std::function<void()> work) noexcept { left_work = std::move(work); }

RequestWork::~RequestWork() { left_work = nullptr; }

std::function<void()> take_request_work() noexcept { return std::exchange(left_work, nullptr); }

} // namespace tw
