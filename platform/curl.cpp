// The curl argument vector and the quoted URL configuration line.
#include "platform/curl.hpp"

namespace tw {

// Turns a transfer description into curl's argument list and a choice of standard input. A body
// makes the request a JSON POST; without one, header_file is not passed either. The URL goes last
// on the command line or, quoted by curl_url_config, through a pipe.
SpawnOptions curl_options(const CurlTransfer &t) {
    SpawnOptions o;
    auto &a = o.argv;
    a = {curl_program(), "-sS"};
    if (t.stream) a.push_back("-N");
    a.insert(a.end(), {"-m", std::to_string(t.seconds)});
    if (!t.error_file.empty()) a.insert(a.end(), {"--stderr", t.error_file});
    if (!t.head_file.empty()) a.insert(a.end(), {"-D", t.head_file});
    if (!t.body.empty()) {
        a.insert(a.end(), {"-X", "POST", "-H", "Content-Type: application/json"});
        if (!t.header_file.empty()) a.insert(a.end(), {"-H", "@" + t.header_file});
        a.insert(a.end(), {"--data-binary", t.body});
    }
    // The argument holds a backslash and an n, which curl itself expands to a newline.
    if (t.status_line) a.insert(a.end(), {"-w", "\\n%{http_code}"});
    if (t.url_on_stdin) {
        // With -K - the URL stays out of the argument list, which other processes can read.
        a.insert(a.end(), {"-g", "-K", "-"});
        o.stdin_mode = ChildStdin::Pipe;
        o.stdin_data = curl_url_config(t.url);
    } else {
        a.push_back(t.url);
        o.stdin_mode = ChildStdin::Inherit;
    }
    o.stderr_mode = ChildStderr::Inherit;
    return o;
}

std::string curl_url_config(std::string_view url) {
    std::string line = "url = \"";
    for (char c : url) {
        // A bare quote would end the value early: a"b is written as a\"b.
        switch (c) {
        case '\\': line += "\\\\"; break;
        case '"': line += "\\\""; break;
        case '\n': line += "\\n"; break;
        case '\r': line += "\\r"; break;
        case '\t': line += "\\t"; break;
        default: line += c;
        }
    }
    line += "\"\n";
    return line;
}

} // namespace tw
