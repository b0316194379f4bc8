// Finding a literal byte string in a block of bytes, fast: search reads
// every byte of the trees it walks through this.
#pragma once

#include <cstddef>
#include <string_view>

namespace tw {

class Literal {
  public:
    // text must not be empty and must outlive the finder.
    explicit Literal(std::string_view text);

    std::size_t size() const noexcept { return text_.size(); }
    // The first occurrence starting in [from, end), or null.
    const char *find(const char *from, const char *end) const noexcept;

  private:
    std::string_view text_;
    // Two positions of the text whose bytes are rare in text files: a block
    // is only compared where both of them match.
    std::size_t rare1_ = 0, rare2_ = 0;
};

} // namespace tw
