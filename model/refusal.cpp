// Reading a model's refusal from a reply or a stream.
#include "model/refusal.hpp"

#include "platform/json.hpp"

namespace tw::model {

const char *message_refusal(const mcp_json *message) noexcept {
    const char *refusal = mcp_arg_string(message, "refusal");
    return refusal && *refusal ? refusal : nullptr;
}

std::string delta_refusal(std::string_view data_line) {
    // Most lines carry none, and are not parsed a second time.
    if (data_line.find("\"refusal\"") == std::string_view::npos || data_line.rfind("data:", 0) != 0) return "";
    JsonTree chunk(mcp_parse(std::string(data_line.substr(5)).c_str()));
    const mcp_json *delta = mcp_arg(mcp_array_at(mcp_arg(chunk.get(), "choices"), 0), "delta");
    const char *piece = mcp_arg_string(delta, "refusal");
    return piece ? piece : "";
}

} // namespace tw::model
