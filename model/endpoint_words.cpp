// Reading an endpoint's failure: the message it sent, and a hint by status.
#include "model/endpoint_words.hpp"

#include "libmcp.h"
#include "model/model.hpp"
#include "platform/json.hpp"

namespace tw {
namespace {

constexpr std::size_t most_words = 300;

// One line of at most most_words bytes, without blanks at its ends.
std::string cut(std::string_view text) {
    // Flattening comes before trimming, so a leading line break, by then a space, is trimmed as
    // well: "\n oops \n" ends as "oops".
    std::string line = model::one_line(text);
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) return "";
    line = line.substr(start, line.find_last_not_of(" \t") - start + 1);
    if (line.size() > most_words) line.resize(most_words);
    return line;
}

} // namespace

std::string error_object_message(std::string_view text) {
    std::size_t start = text.find_first_not_of(" \t\r\n");
    // Only text that starts with a brace is parsed; an HTML page or a plain sentence leaves here
    // with "".
    if (start == std::string_view::npos || text[start] != '{') return "";
    JsonTree json(mcp_parse(std::string(text.substr(start)).c_str()));
    const mcp_json *error = json ? mcp_arg(json.get(), "error") : nullptr;
    // Without an error member nothing else is looked at, so {"detail":"x"} alone gives "" and
    // endpoint_words shows the body itself.
    if (!error) return "";
    const char *message = mcp_json_string(error);
    if (!message) message = mcp_arg_string(error, "message");
    if (!message) message = mcp_arg_string(json.get(), "message");
    if (!message) message = mcp_arg_string(json.get(), "detail");
    // The text belongs to the parsed tree, so cut copies it into a string before json is destroyed
    // on return.
    return message ? cut(message) : "";
}

std::string endpoint_words(std::string_view body) {
    std::string message = error_object_message(body);
    // An error object without a usable message also falls back to the body.
    return message.empty() ? cut(body) : message;
}

const char *status_hint(long status) {
    switch (status) {
    case 401:
    case 403: return "check the API key: the variable that api_key_env names must hold a key this endpoint accepts";
    case 404: return "the endpoint must be the full .../chat/completions URL, and the model one it serves";
    case 429: return "rate limited: wait a moment, or check the account's limits";
    default: return nullptr;
    }
}

} // namespace tw
