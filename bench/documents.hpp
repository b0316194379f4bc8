// The inputs the benchmarks feed, shaped like what OpenAI-compatible
// endpoints send: a reply with a long answer, a reply whose tool calls write
// source files, a list of many small objects, and a streamed reply.
// Generated from a fixed seed, so every run and every parser sees the same
// bytes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// A chat-completions reply of about `size` bytes whose answer is long prose
// in paragraphs: line breaks, quotes, tabs, accented letters, CJK and emoji,
// every other paragraph with its non-ASCII characters written as \u escapes
// (surrogate pairs past U+FFFF), as ASCII-only encoders do.
std::string answer_reply(std::size_t size);

// A chat-completions reply of about `size` bytes with no answer text and
// write calls whose arguments (a JSON text inside a JSON string) carry C
// source files: quotes, backslashes, tabs and line breaks, escaped twice.
std::string tool_call_reply(std::size_t size);

// A model list of `count` small objects (ids, numbers, a nested object,
// booleans and nulls), as GET /models returns it.
std::string model_list(std::size_t count);

// The JSON payloads of a streamed reply of `chunks` chunks (what follows
// "data: " on each data line of sse_stream), each a document of its own.
std::vector<std::string> sse_payloads(std::size_t chunks);

// A recorded event stream as curl hands it over, one entry per line with its
// line feed: `chunks` data lines of content deltas and tool-call deltas, each
// followed by the blank line that ends an event, then a usage chunk and
// "data: [DONE]".
std::vector<std::string> sse_stream(std::size_t chunks);

} // namespace bench
