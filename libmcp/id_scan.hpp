// The id of a request too long to be read whole: the text of the top-level
// "id" member's value, picked out of the bytes as they stream past in
// constant memory, so an error about the request can still name it (a client
// that waits for that id would otherwise wait for ever). Only a string or
// number value of at most 64 bytes is kept; the rest of the text is skimmed
// for its structure, never parsed.
#pragma once

#include <cstddef>
#include <string_view>

namespace mcp {

class IdScanner {
  public:
    void feed(const char *bytes, std::size_t n) noexcept {
        for (std::size_t i = 0; i < n; ++i) step(bytes[i]);
    }
    // The JSON text of the last top-level id seen, "" when there was none.
    std::string_view id() const noexcept { return {found_, found_len_}; }

  private:
    enum class Expect : unsigned char { open, key, colon, value, scalar, comma, done };

    void step(char c) noexcept;
    void in_string(char c) noexcept;
    void at_top(char c) noexcept;
    void keep(char c) noexcept;
    void end_value(Expect next) noexcept;

    Expect expect_ = Expect::open;
    int nested_ = 0; // depth inside a member's array or object value
    bool string_ = false, escaped_ = false;
    std::size_t key_len_ = 0;
    bool key_is_id_ = false;  // the key being read spells id so far
    bool value_is_id_ = false; // the member being read is the id
    char value_[64];
    std::size_t value_len_ = 0;
    bool value_fits_ = true;
    char found_[64];
    std::size_t found_len_ = 0;
};

} // namespace mcp
