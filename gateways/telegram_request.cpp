// The Telegram gateway's request runner: curl with the URL on standard input.
#include "gateways/telegram_request.hpp"

#include <cerrno>
#include <cstring>

#include "platform/child.hpp"

namespace tw::telegram {

std::string url_config(std::string_view url) {
    std::string line = "url = \"";
    for (char c : url) {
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

int request(const std::string &url, const char *body, tw_buf *reply, tw_buf *err, int silence_ms) {
    SpawnOptions options;
    options.argv = {"curl", "-sS", "-m", "60"};
    if (body)
        options.argv.insert(options.argv.end(),
                            {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body});
    // -g: the URL is taken as it stands, never as a glob pattern, so a
    // mistyped API base draws curl's plain message instead of one quoting
    // the whole URL, token included.
    options.argv.insert(options.argv.end(), {"-g", "-K", "-"});
    options.stdin_mode = ChildStdin::Pipe;
    options.stdin_data = url_config(url);

    Child curl;
    std::string error;
    if (!curl.start(options, error)) {
        switch (curl.start_failure()) {
        case StartFailure::Pipe: tw_buf_printf(err, "telegram: %s", error.c_str()); break;
        case StartFailure::Program: tw_buf_printf(err, "telegram: curl failed (%d)", 127); break;
        default: tw_buf_printf(err, "telegram: fork: %s", std::strerror(errno));
        }
        return -1;
    }
    DrainLimits limits;
    limits.silence_ms = silence_ms;
    DrainEnd end = drain(curl, limits, [&](std::string_view piece) {
        return tw_buf_add(reply, piece.data(), piece.size()) == 0;
    });
    if (end == DrainEnd::Silent) curl.kill();
    curl.close_output(); // a curl still writing after a failed append ends on EPIPE
    int code = exit_code_of(curl.wait());
    if (code == 0) return 0;
    tw_buf_printf(err, "telegram: curl failed (%d)", code);
    return -1;
}

} // namespace tw::telegram
