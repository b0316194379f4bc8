// Deterministic benchmark inputs shaped like what an OpenAI-compatible
// endpoint sends: whole replies, a model list, and the chunks of a streamed
// reply.
#include "documents.hpp"

#include <cstdint>
#include <cstdio>

namespace bench {
namespace {

// Builds chat-completion replies, model lists and event streams as JSON text from pseudo-random
// words. Each public builder except sse_payloads starts its own Rng from the same fixed seed and
// passes it by reference through the helpers, so adding, removing or reordering a draw changes
// what follows it in that document. Small generators make prose or C source, escaped turns that
// text into the inside of a JSON string, and constant heads and tails supply the surrounding
// objects. Those fragments are joined without validation, so each builder must open and close its
// own quotes, brackets and commas. sse_payloads filters the lines of sse_stream.
class Rng {
  public:
    // An xorshift step on 64 bits, reduced to 0 through n - 1 by the remainder. n must not be
    // zero, since it is the divisor.
    std::size_t below(std::size_t n) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<std::size_t>(state_ % n);
    }

  private:
    // Must not start at zero: shifts and XORs of zero give zero, so every draw would then be 0.
    std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

const char *const words[] = {
    "the",     "model",  "returns", "a",        "function", "call",   "with",    "arguments",
    "file",    "path",   "content", "buffer",   "line",     "search", "tool",    "result",
    "error",   "value",  "string",  "number",   "object",   "array",  "session", "stream",
    "réponse", "naïve",  "größe",   "endpoint", "reply",    "token",  "of",      "to",
    "and",     "is",     "in",      "that",     "for",      "it",     "this",    "when",
    "関数",    "結果",   "🙂",      "→",        "Übersicht", "café",  "so",      "we"};
constexpr std::size_t word_count = sizeof words / sizeof *words;
// The first words are plain ASCII: identifiers are made of those.
constexpr std::size_t ascii_words = 24;

const char *word(Rng &rng) { return words[rng.below(word_count)]; }
const char *ascii_word(Rng &rng) { return words[rng.below(ascii_words)]; }

// A paragraph of prose with the odd quote, tab and list item, as answers
// have; it ends with a blank line.
std::string paragraph(Rng &rng) {
    // One paragraph in four opens as a list item.
    std::string out = rng.below(4) == 0 ? "- " : "";
    // Draws the length once, from 20 to 79 words.
    for (std::size_t n = 20 + rng.below(60); n > 0; --n) {
        out += word(rng);
        // Six of the twenty outcomes add punctuation or a break, the other fourteen a plain space.
        // Quotes are drawn independently, so they need not pair up.
        switch (rng.below(20)) {
        case 0: out += ".\n"; break;
        case 1: out += " \""; break;
        case 2: out += "\" "; break;
        case 3: out += "\t"; break;
        case 4: out += ", "; break;
        case 5: out += " `x\\y` "; break;
        default: out += ' ';
        }
    }
    return out + ".\n\n";
}

void put_u_escape(std::string &out, unsigned unit) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "\\u%04x", unit);
    out += hex;
}

// The inside of a JSON string literal for text (valid UTF-8). With
// ascii_only every character past U+007F is written as \u escapes.
std::string escaped(const std::string &text, bool ascii_only = false) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Quote, backslash, line feed and tab are the only characters given short escapes. Another
        // control character would pass through raw and make the JSON invalid, so a generator that
        // starts to emit one needs a case here.
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        // Without ascii_only a multi-byte character is copied byte by byte over several turns of
        // the loop and needs no decoding.
        if (c < 0x80 || !ascii_only) {
            out += static_cast<char>(c);
            continue;
        }
        std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3
        // and 4. For é, bytes C3 A9, that leaves 3, and the next line makes it 3 << 6 | 0x29 =
        // 0xE9.
        unsigned code = c & (0x3F >> (length - 1));
        for (std::size_t k = 1; k < length; ++k) code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        // Skips the continuation bytes just read; the loop's own increment steps past the lead
        // byte.
        i += length - 1;
        if (code >= 0x10000) {
            code -= 0x10000;
            put_u_escape(out, 0xD800 + (code >> 10));
            put_u_escape(out, 0xDC00 + (code & 0x3FF));
        } else {
            put_u_escape(out, code);
        }
    }
    return out;
}

// One line of C source: quotes, backslashes, character constants, format
// strings and comments, indented with tabs.
std::string source_line(Rng &rng) {
    // Both words are drawn before the kind of line, even for kinds that use neither, so each line
    // takes three draws.
    std::string a = ascii_word(rng), b = ascii_word(rng);
    switch (rng.below(10)) {
    case 0: return "static int " + a + "_" + b + "(const char *" + a + ", size_t n) {\n";
    case 1: return "\tfor (size_t i = 0; i < n; ++i) {\n";
    case 2: return "\t\tif (" + a + "[i] == '\\\\' || " + a + "[i] == '\"') return -1;\n";
    case 3: return "\t\tprintf(\"%s: %d\\n\", \"" + b + "\", (int)i);\n";
    case 4: return "\t}\n";
    case 5: return "\t/* the " + a + " of the " + b + ", \"quoted\" */\n";
    case 6: return "\treturn snprintf(buf, sizeof buf, \"C:\\\\" + a + "\\\\" + b + ".txt\");\n";
    case 7: return "}\n\n";
    case 8: return "#define " + a + "_MAX 4096\t/* " + b + " */\n";
    default: return "\tconst char *" + a + " = \"" + b + "\\t" + a + "\\r\\n\";\n";
    }
}

// Stops after the first line that reaches size, so the result can run over by part of a line. Size
// 0 gives just the include lines.
std::string source_file(Rng &rng, std::size_t size) {
    std::string out = "#include <stdio.h>\n#include <string.h>\n\n";
    while (out.size() < size) out += source_line(rng);
    return out;
}

// The arguments text of a write call: a JSON object as the model writes it.
std::string write_arguments(Rng &rng, std::size_t index, std::size_t size) {
    // The first layer of escaping. size limits the raw source, so the returned text is longer.
    return "{\"path\":\"src/module_" + std::to_string(index) + ".c\",\"content\":\"" +
           escaped(source_file(rng, size)) + "\"}";
}

std::string tool_call(Rng &rng, std::size_t index, std::size_t size) {
    // Escapes the arguments again because they are a string within the reply: a quote in the C
    // source is \" after the first pass and \\\" after this one.
    return "{\"id\":\"call_" + std::to_string(index) + "\",\"type\":\"function\",\"function\":{\"name\":\"write\"," +
           "\"arguments\":\"" + escaped(write_arguments(rng, index, size)) + "\"}}";
}

// Stops right after the content key, so the caller must supply its value, a string or null, and
// may add more message members before reply_tail closes the message.
const char *const reply_head = "{\"id\":\"chatcmpl-9x2LkQ7bTz4mN1pR\",\"object\":\"chat.completion\",\"created\":1718000000,"
                               "\"model\":\"bench-model\",\"system_fingerprint\":\"fp_4e2b2da518\",\"choices\":[{\"index\":0,"
                               "\"message\":{\"role\":\"assistant\",\"content\":";
std::string reply_tail(const char *finish) {
    return std::string("},\"logprobs\":null,\"finish_reason\":\"") + finish +
           "\"}],\"usage\":{\"prompt_tokens\":18211,\"completion_tokens\":4096,\"total_tokens\":22307}}";
}

const char *const chunk_head = "{\"id\":\"chatcmpl-9x2LkQ7bTz\",\"object\":\"chat.completion.chunk\","
                               "\"created\":1718000000,\"model\":\"bench-model\",\"choices\":[{\"index\":0,";
const char *const chunk_tail = ",\"logprobs\":null,\"finish_reason\":null}]}";

// The parentheses make the first addition involve a std::string; "data: " + chunk_head would add
// two pointers and not compile. delta must be a whole "delta" member.
std::string data_line(const std::string &delta) { return "data: " + (chunk_head + delta) + chunk_tail + "\n"; }

} // namespace

std::string answer_reply(std::size_t size) {
    Rng rng;
    std::string out = reply_head + std::string("\"");
    // size is compared with the escaped text, head included; the last paragraph and the tail come
    // on top.
    for (bool ascii_only = false; out.size() < size; ascii_only = !ascii_only) out += escaped(paragraph(rng), ascii_only);
    return out + "\",\"refusal\":null" + reply_tail("stop");
}

std::string tool_call_reply(std::size_t size) {
    Rng rng;
    constexpr std::size_t calls = 4;
    std::string out = reply_head + std::string("null,\"tool_calls\":[");
    for (std::size_t i = 0; i < calls; ++i) {
        if (i) out += ',';
        // For 256 KiB each file is asked for 65536 * 3 / 4 = 49152 bytes before escaping.
        out += tool_call(rng, i, size / calls * 3 / 4); // escaped twice, files grow by about a third
    }
    return out + "]" + reply_tail("tool_calls");
}

std::string model_list(std::size_t count) {
    Rng rng;
    std::string out = "{\"object\":\"list\",\"data\":[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ',';
        std::string n = std::to_string(i);
        // The index at the end keeps ids distinct even when the same two words are drawn again.
        out += "{\"id\":\"" + std::string(ascii_word(rng)) + "-" + ascii_word(rng) + "-" + n +
               "\",\"object\":\"model\",\"created\":" + std::to_string(1690000000 + rng.below(40000000)) +
               ",\"owned_by\":\"org-" + std::to_string(rng.below(50)) +
               "\",\"context_length\":" + std::to_string(4096u << rng.below(6)) + ",\"pricing\":{\"prompt\":" +
               std::to_string(rng.below(100)) + ".5e-7,\"completion\":" + std::to_string(rng.below(1000)) +
               "e-8},\"supports_tools\":" + (rng.below(2) ? "true" : "false") + ",\"deprecated\":null}";
    }
    return out + "]}";
}

std::vector<std::string> sse_payloads(std::size_t chunks) {
    std::vector<std::string> payloads;
    for (const std::string &line : sse_stream(chunks)) {
        if (line.compare(0, 7, "data: {") != 0) continue; // separators and [DONE]
        // Drops six bytes in front and one behind, hence size - 7; the opening brace matched above
        // is kept. The final usage chunk passes the filter too, so 1000 chunks yield 1001
        // payloads.
        payloads.push_back(line.substr(6, line.size() - 7)); // without "data: " and the line feed
    }
    return payloads;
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
        event("\"delta\":{\"content\":\"" + escaped(std::string(" ") + word(rng)) + "\"}");
    constexpr std::size_t calls = 4;
    // With 1000 chunks, 900 carry content, counting the role event, and each call gets 100 / 4 =
    // 25. With 1050 the split is 945 and 4 * 26, and the loop after the calls fills the one event
    // left by the division.
    std::size_t per_call = (chunks - content_chunks) / calls;
    for (std::size_t call = 0; call < calls; ++call) {
        std::string index = std::to_string(call);
        event("\"delta\":{\"tool_calls\":[{\"index\":" + index + ",\"id\":\"call_" + index +
              "\",\"type\":\"function\",\"function\":{\"name\":\"write\",\"arguments\":\"\"}}]}");
        // Escaping only lengthens the source, so this text exceeds the (per_call - 1) * 12 bytes
        // cut below and substr never starts past its end.
        std::string arguments = write_arguments(rng, call, per_call * 12);
        // Starts at 1 because the opening event counts towards per_call. Fragments are cut before
        // the outer escaping, so no escape it adds is split between chunks, and the text is ASCII,
        // so no character is either.
        for (std::size_t piece = 1; piece < per_call; ++piece)
            event("\"delta\":{\"tool_calls\":[{\"index\":" + index + ",\"function\":{\"arguments\":\"" +
                  escaped(arguments.substr((piece - 1) * 12, 12)) + "\"}}]}");
    }
    while (lines.size() < 2 * chunks) event("\"delta\":{\"content\":\" done\"}");
    // Written out instead of using data_line, whose tail has a null finish_reason and no usage.
    lines.push_back("data: " + (chunk_head + std::string("\"delta\":{}")) +
                    ",\"logprobs\":null,\"finish_reason\":\"tool_calls\"}],\"usage\":{\"prompt_tokens\":1234,"
                    "\"completion_tokens\":100000,\"total_tokens\":101234}}\n");
    lines.push_back("\n");
    lines.push_back("data: [DONE]\n");
    return lines;
}

} // namespace bench
