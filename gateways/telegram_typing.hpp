// The "typing" indicator a chat shows while an agent turn runs: one thread
// per turn, woken at once when the turn is over.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tw::telegram {

struct Limits;

class Typing {
  public:
    Typing(std::string token, long long chat, const Limits &limits);
    ~Typing() { stop(); }
    Typing(const Typing &) = delete;
    Typing &operator=(const Typing &) = delete;

    // Starts the thread; false when it cannot be started (the turn goes on
    // without an indicator).
    bool start() noexcept;
    // Sets the stop-typing flag, wakes the thread and waits for it.
    void stop() noexcept;

  private:
    void loop();

    std::string token_; // the thread's own copy
    std::string body_;
    int pause_ms_;
    int rounds_;
    int silence_ms_;
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

} // namespace tw::telegram
