// A model that asks for the same tool call again and again learns nothing
// new from the same observation; the turn ends as a failure instead of
// running on to the step limit and looking, in between, like work.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tw {

inline constexpr std::size_t default_repeat_limit = 3;

// TARNWICK_REPEAT_LIMIT when it is a whole number (0: calls may repeat
// without end), else the default.
std::size_t repeat_limit() noexcept;

class CallStreak {
  public:
    explicit CallStreak(std::size_t limit) : limit_(limit) {}

    // Notes the next call of the turn.
    void note(std::string_view name, std::string_view arguments);
    // Whether the last call came limit times in a row.
    bool reached() const { return limit_ != 0 && count_ >= limit_; }
    const std::string &name() const { return name_; }
    std::size_t count() const { return count_; }

  private:
    std::size_t limit_;
    std::string name_, arguments_;
    std::size_t count_ = 0;
};

} // namespace tw
