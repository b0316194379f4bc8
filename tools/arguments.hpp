// A built-in tool's arguments, read once: a JSON object, or a plain text that
// stands for every key. Text that looks like an object but does not parse is
// refused rather than guessed at, and so is a zero byte in a value the tool
// hands to the system as a C string (a path, a command), where it would cut
// the value short of what the caller was shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "libmcp.h"
#include "platform/json.hpp"
#include "tarnwick.h"

namespace tw {

class Arguments {
  public:
    // text may be null. It must outlive this object, as must the values it
    // hands out.
    explicit Arguments(const char *text);

    // The value of key as a C string: a string member of the object, or the
    // whole plain text. Null when there are no arguments or the member is
    // missing or not a string; a member holding a zero byte gives null and
    // refuses the call.
    const char *text(const char *key);
    // The same with every byte of a string member, zero bytes included.
    std::optional<std::string_view> bytes(const char *key) const;
    // The member itself (null for a plain text or a missing member).
    const mcp_json *member(const char *key) const { return mcp_arg(tree_.get(), key); }
    // A number member truncated toward zero; def for anything else.
    int integer(const char *key, int def) const { return mcp_arg_int(tree_.get(), key, def); }

    // True, with the reason appended to out, when the call must not run: the
    // text is not valid JSON, or a value asked for held a zero byte.
    bool refused(tw_buf *out) const;

  private:
    const char *text_ = nullptr; // the arguments when they are a plain text
    JsonTree tree_;
    std::string problem_;
};

} // namespace tw
