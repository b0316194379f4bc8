// One HTTP POST over a connection kept for the whole process, through
// libcurl: what the curl program does for the library's transport, without
// a new process, TCP connection and TLS handshake for every request.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace twhttp {

struct Post {
    std::string url;
    // Whole header lines; the Authorization line among them stays in memory.
    std::vector<std::string> headers;
    std::string_view body;
    long timeout_s = 180; // the whole transfer, as curl's -m
    int silence_ms = -1;  // the longest pause between two pieces of the reply; -1: none
    std::size_t max_bytes = static_cast<std::size_t>(-1); // the most reply body taken in
};

enum class End {
    Done,      // the transfer ran to its end (code says how)
    Cancelled, // the operator's cancel flag rose
    Silent,    // nothing arrived for silence_ms
    TooLarge,  // the reply went past max_bytes
    Refused,   // the sink took no more
};

struct Outcome {
    End end = End::Done;
    int code = 0;      // libcurl's result: the exit code the curl program gives for it
    std::string error; // libcurl's words for a non-zero code
    long status = 0;   // the HTTP status of the response, 0 when none arrived
};

// Receives the reply body piece by piece as it arrives; false stops.
using Sink = std::function<bool(std::string_view)>;

// Posts one request on a kept connection (one per thread that posts at the
// same time; they are handed back for the next request). The operator's
// cancel flag is looked at every 200 ms at the most.
Outcome post(const Post &request, const Sink &sink);

} // namespace twhttp
