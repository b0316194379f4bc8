// Where the Telegram gateway's bot token comes from: a token file under the
// session directory, else TARNWICK_TELEGRAM_TOKEN.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/field.hpp"
#include "platform/file.hpp"
#include "tarnwick.h"

namespace {
constexpr std::size_t token_line_max = 255;
} // namespace

extern "C" TW_API int tw_telegram_token(char *buf, size_t size, const char *path) noexcept {
    char line[token_line_max + 2];
    const char *token = nullptr;
    tw::File file(path ? std::fopen(path, "r") : nullptr);
    if (file) {
        // The file wins over the environment, even when it holds no line.
        if (!std::fgets(line, sizeof line, file.get())) return -1;
        line[std::strcspn(line, "\r\n")] = '\0';
        line[token_line_max] = '\0';
        token = line;
    } else {
        token = std::getenv("TARNWICK_TELEGRAM_TOKEN");
    }
    if (!token || !*token || !buf || size == 0) return -1;
    tw::copy_field(buf, size, token);
    return 0;
}
