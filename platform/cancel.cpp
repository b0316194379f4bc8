// The process-wide pointer to the operator's cancel flag.
#include "platform/cancel.hpp"

#include <atomic>

namespace tw {
namespace {
std::atomic<int *> cancel_flag{nullptr};
}

void set_cancel_flag(int *flag) noexcept { cancel_flag.store(flag); }

bool cancel_requested() noexcept {
    int *flag = cancel_flag.load();
    return flag && std::atomic_ref<int>(*flag).load(std::memory_order_relaxed) != 0;
}

} // namespace tw
