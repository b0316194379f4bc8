// One JSON object written member by member, for the machine-readable output
// of a one-shot run.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace front {

class JsonLine {
  public:
    JsonLine &text(const char *name, std::string_view value);
    // null when value is absent.
    JsonLine &text_or_null(const char *name, const std::optional<std::string> &value);
    JsonLine &number(const char *name, long long value);
    JsonLine &real(const char *name, double value);
    JsonLine &boolean(const char *name, bool value);
    // value is JSON text already.
    JsonLine &raw(const char *name, std::string_view value);
    // The object, without a line feed.
    std::string close() const { return text_ + "}"; }

  private:
    void name(const char *member);
    std::string text_ = "{";
};

// A text as a JSON string, quotes included.
std::string json_quoted(std::string_view text);

} // namespace front
