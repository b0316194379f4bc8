// Deterministic benchmark inputs shaped like what an OpenAI-compatible
// endpoint sends: whole replies with tool calls and log probabilities, and
// the chunks of a streamed reply.
#include "documents.hpp"

#include <cstdint>
#include <cstdio>

namespace bench {
namespace {

class Rng {
  public:
    std::size_t below(std::size_t n) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<std::size_t>(state_ % n);
    }

  private:
    std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

const char *const words[] = {
    "the",    "model",  "returns", "a",       "function", "call",   "with",  "arguments",
    "file",   "path",   "content", "buffer",  "line",     "search", "tool",  "result",
    "error",  "value",  "string",  "number",  "object",   "array",  "session", "stream",
    "réponse", "naïve", "größe",   "endpoint", "reply",   "token",  "of",    "to"};
constexpr std::size_t word_count = sizeof words / sizeof *words;

// Prose with the odd line break, quote and tab, as answers and files have.
std::string prose(Rng &rng, std::size_t size) {
    std::string out;
    while (out.size() < size) {
        out += words[rng.below(word_count)];
        switch (rng.below(24)) {
        case 0: out += ".\n"; break;
        case 1: out += " \""; break;
        case 2: out += "\t"; break;
        case 3: out += ", "; break;
        default: out += ' ';
        }
    }
    return out;
}

// The inside of a JSON string literal for text; accented letters are written
// as \u escapes now and then, as some endpoints do.
std::string escaped(const std::string &text, bool unicode_escapes = false) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (unicode_escapes && c == 0xC3 && i + 1 < text.size()) {
                unsigned code = 0xC0 | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\u%04x", code);
                out += hex;
                ++i;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

std::string byte_list(const std::string &token) {
    std::string out = "[";
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(static_cast<unsigned char>(token[i]));
    }
    return out + "]";
}

std::string logprob(Rng &rng) {
    char text[32];
    std::snprintf(text, sizeof text, "-%zu.%06zu", rng.below(4), rng.below(1000000));
    return text;
}

std::string logprob_entry(Rng &rng) {
    std::string token = words[rng.below(word_count)];
    std::string out = "{\"token\":\"" + token + "\",\"logprob\":" + logprob(rng) +
                      ",\"bytes\":" + byte_list(token) + ",\"top_logprobs\":[";
    for (int i = 0; i < 2; ++i) {
        std::string other = words[rng.below(word_count)];
        if (i) out += ',';
        out += "{\"token\":\"" + other + "\",\"logprob\":" + logprob(rng) + ",\"bytes\":" + byte_list(other) + "}";
    }
    return out + "]}";
}

// The arguments text of a write call: a JSON object as the model writes it.
std::string write_arguments(Rng &rng, std::size_t index, std::size_t size) {
    return "{\"path\":\"src/module_" + std::to_string(index) + ".c\",\"content\":\"" + escaped(prose(rng, size)) +
           "\"}";
}

std::string tool_call(Rng &rng, std::size_t index, std::size_t size) {
    return "{\"id\":\"call_" + std::to_string(index) + "\",\"type\":\"function\",\"function\":{\"name\":\"write\"," +
           "\"arguments\":\"" + escaped(write_arguments(rng, index, size)) + "\"}}";
}

const char *const chunk_head = "{\"id\":\"chatcmpl-9x2LkQ7bTz\",\"object\":\"chat.completion.chunk\","
                               "\"created\":1718000000,\"model\":\"bench-model\",\"choices\":[{\"index\":0,";
const char *const chunk_tail = ",\"logprobs\":null,\"finish_reason\":null}]}";

std::string data_line(const std::string &delta) { return "data: " + (chunk_head + delta) + chunk_tail + "\n"; }

} // namespace

std::string chat_reply(std::size_t size) {
    Rng rng;
    std::size_t calls = size >= 512 * 1024 ? 8 : 3;
    std::string out = "{\"id\":\"chatcmpl-9x2LkQ7bTz4mN1pR\",\"object\":\"chat.completion\",\"created\":1718000000,"
                      "\"model\":\"bench-model\",\"system_fingerprint\":\"fp_4e2b2da518\",\"choices\":[{\"index\":0,"
                      "\"message\":{\"role\":\"assistant\",\"content\":\"";
    out += escaped(prose(rng, size * 3 / 10), true);
    out += "\",\"tool_calls\":[";
    for (std::size_t i = 0; i < calls; ++i) {
        if (i) out += ',';
        out += tool_call(rng, i, size * 3 / 10 / calls);
    }
    out += "]},\"logprobs\":{\"content\":[";
    const std::string tail = "]},\"finish_reason\":\"tool_calls\"}],\"usage\":{\"prompt_tokens\":18211,"
                             "\"completion_tokens\":4096,\"total_tokens\":22307}}";
    bool first = true;
    while (out.size() + tail.size() < size) {
        if (!first) out += ',';
        out += logprob_entry(rng);
        first = false;
    }
    return out + tail;
}

std::string sse_chunk() {
    std::string line = data_line("\"delta\":{\"content\":\" answer\"}");
    return line.substr(6, line.size() - 7); // without "data: " and the line feed
}

std::vector<std::string> sse_stream(std::size_t chunks) {
    Rng rng;
    std::vector<std::string> lines;
    lines.reserve(2 * chunks + 4);
    auto event = [&](const std::string &delta) {
        lines.push_back(data_line(delta));
        lines.push_back("\n");
    };
    // Answer text first, then four tool calls streamed as argument fragments,
    // as models emit them.
    std::size_t content_chunks = chunks - chunks / 10;
    event("\"delta\":{\"role\":\"assistant\",\"content\":\"\"}");
    for (std::size_t i = 1; i < content_chunks; ++i)
        event("\"delta\":{\"content\":\"" + escaped(std::string(" ") + words[rng.below(word_count)]) + "\"}");
    constexpr std::size_t calls = 4;
    std::size_t per_call = (chunks - content_chunks) / calls;
    for (std::size_t call = 0; call < calls; ++call) {
        std::string index = std::to_string(call);
        event("\"delta\":{\"tool_calls\":[{\"index\":" + index + ",\"id\":\"call_" + index +
              "\",\"type\":\"function\",\"function\":{\"name\":\"write\",\"arguments\":\"\"}}]}");
        std::string arguments = write_arguments(rng, call, per_call * 12);
        for (std::size_t piece = 1; piece < per_call; ++piece)
            event("\"delta\":{\"tool_calls\":[{\"index\":" + index + ",\"function\":{\"arguments\":\"" +
                  escaped(arguments.substr((piece - 1) * 12, 12)) + "\"}}]}");
    }
    while (lines.size() < 2 * chunks) event("\"delta\":{\"content\":\" done\"}");
    lines.push_back("data: " + (chunk_head + std::string("\"delta\":{}")) +
                    ",\"logprobs\":null,\"finish_reason\":\"tool_calls\"}],\"usage\":{\"prompt_tokens\":1234,"
                    "\"completion_tokens\":100000,\"total_tokens\":101234}}\n");
    lines.push_back("\n");
    lines.push_back("data: [DONE]\n");
    return lines;
}

} // namespace bench
