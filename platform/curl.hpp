// The curl command line that every HTTP exchange of the library shares: the
// model endpoint, the memory service and the Telegram gateway each describe
// their transfer, and this builds the one argument vector for it.
#pragma once

#include <string>
#include <string_view>

#include "platform/child.hpp"

namespace tw {

struct CurlTransfer {
    long seconds = 60;        // -m: the whole transfer is aborted after this long
    bool stream = false;      // -N: output passed on as it arrives
    std::string body;         // a JSON POST of this text ("@path": of that file); empty: a GET
    std::string header_file;  // further header lines read from this file (the secrets among them)
    std::string error_file;   // curl's own messages go here instead of the shared standard error
    std::string head_file;    // -D: the response's status line and headers go here
    bool status_line = false; // "\n" and the HTTP status written after the body
    std::string url;
    // The URL holds a secret: curl reads it as configuration from its
    // standard input, taken as it stands (never as a glob pattern, so a
    // mistyped URL draws curl's plain message instead of one quoting it).
    bool url_on_stdin = false;
};

// The child that performs the transfer: curl found through PATH, silent but
// for its error messages on the shared standard error.
SpawnOptions curl_options(const CurlTransfer &transfer);

// curl's place on PATH, looked up once per PATH; "curl" when it is not
// there (or PATH is unset), left to the spawn's own search and message.
std::string curl_program();

// The curl configuration line that carries url, quoted so that no character
// of it can end the value or start another option.
std::string curl_url_config(std::string_view url);

} // namespace tw
