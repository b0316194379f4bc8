// The inputs the benchmarks feed: chat-completions replies of a chosen size,
// one streamed chunk, and a recorded event stream. Generated from a fixed
// seed, so every run and every parser sees the same bytes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// A whole chat-completions reply of about `size` bytes: answer text with
// escapes, tool calls whose arguments are escaped JSON (file contents), and
// per-token log probabilities filling the rest.
std::string chat_reply(std::size_t size);

// The payload of one streamed chunk (what follows "data: "), about 200 bytes.
std::string sse_chunk();

// A recorded event stream as curl hands it over, one entry per line with its
// line feed: `chunks` data lines of content deltas and tool-call deltas, each
// followed by the blank line that ends an event, then a usage chunk and
// "data: [DONE]".
std::vector<std::string> sse_stream(std::size_t chunks);

} // namespace bench
