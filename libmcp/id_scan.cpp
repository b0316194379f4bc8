// The skimming state machine of IdScanner: strings and nesting are followed
// byte by byte; only the members of the outermost object are told apart.
#include "libmcp/id_scan.hpp"

#include <cstring>

namespace mcp {
namespace {

// Follows the structure of a JSON object one byte at a time to pick out its id. While a string is
// open step hands each byte to in_string, inside a nested value it only counts brackets, and
// at_top moves expect_ along for the rest. The value's text gathers in value_ through keep, and
// end_value copies it to found_ when its key was id. All state lives in the members, so the text
// may be split between calls at any byte.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

} // namespace

void IdScanner::step(char c) noexcept {
    if (expect_ == Expect::done) return;
    if (string_) return in_string(c);
    if (nested_ > 0) {
        // Strings are tracked here too, so that a bracket inside one leaves the depth alone.
        if (c == '"') string_ = true;
        else if (c == '{' || c == '[') ++nested_;
        else if ((c == '}' || c == ']') && --nested_ == 0) expect_ = Expect::comma;
        return;
    }
    at_top(c);
}

void IdScanner::in_string(char c) noexcept {
    const bool top_key = nested_ == 0 && expect_ == Expect::key;
    // Runs before the escape handling, so the value keeps its quotes and backslashes as written.
    if (nested_ == 0 && expect_ == Expect::value) keep(c);
    if (escaped_) {
        escaped_ = false;
    } else if (c == '\\') {
        escaped_ = true;
        key_is_id_ = key_is_id_ && !top_key; // an escaped key is not compared
    } else if (c == '"') {
        string_ = false;
        if (top_key) {
            // The length check rejects a mere prefix such as "i".
            value_is_id_ = key_is_id_ && key_len_ == 2;
            expect_ = Expect::colon;
        } else if (nested_ == 0) {
            end_value(Expect::comma);
        }
    } else if (top_key) {
        // Testing the length first keeps the index at 0 or 1; a third byte, as in "ids", clears
        // the flag.
        key_is_id_ = key_is_id_ && key_len_ < 2 && c == "id"[key_len_];
        ++key_len_;
    }
}

void IdScanner::at_top(char c) noexcept {
    switch (expect_) {
    case Expect::open:
        if (!is_space(c)) expect_ = c == '{' ? Expect::key : Expect::done;
        break;
    case Expect::key:
        if (c == '"') {
            string_ = true;
            key_len_ = 0;
            key_is_id_ = true;
        } else if (!is_space(c)) {
            expect_ = Expect::done;
        }
        break;
    case Expect::colon:
        if (!is_space(c)) expect_ = c == ':' ? Expect::value : Expect::done;
        break;
    case Expect::value:
        if (is_space(c)) break;
        value_len_ = 0;
        value_fits_ = true;
        if (c == '{' || c == '[') {
            nested_ = 1;
            value_is_id_ = false;
            break;
        }
        keep(c);
        if (c == '"') string_ = true;
        else expect_ = Expect::scalar;
        break;
    case Expect::scalar:
        // A scalar has no closing mark of its own: in 7} the brace ends both number and object.
        if (c == ',') end_value(Expect::key);
        else if (c == '}') end_value(Expect::done);
        else if (is_space(c)) end_value(Expect::comma);
        else keep(c);
        break;
    case Expect::comma:
        if (!is_space(c)) expect_ = c == ',' ? Expect::key : Expect::done;
        break;
    case Expect::done: break;
    }
}

void IdScanner::keep(char c) noexcept {
    if (value_len_ < sizeof value_) value_[value_len_++] = c;
    else value_fits_ = false;
}

void IdScanner::end_value(Expect next) noexcept {
    if (value_is_id_ && value_fits_) {
        std::memcpy(found_, value_, value_len_);
        found_len_ = value_len_;
    }
    value_is_id_ = false;
    expect_ = next;
}

} // namespace mcp
