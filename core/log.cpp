// The process-wide run log: a human-readable journal (session.log) and a
// JSON-lines record of wire traffic (wire.jsonl). Each write opens, appends
// one block and closes, so the log survives crashes up to the last write.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "core/buf.hpp"
#include "platform/boundary.hpp"
#include "platform/fail.hpp"
#include "platform/fd.hpp"
#include "platform/owned_buf.hpp"

namespace {

constexpr size_t wire_body_limit = 262144;

char log_dir[700];
int log_active = 0;

// Creates every prefix of path ending before a '/', then path itself. A
// leading '/' is skipped so it never produces an empty name. Failures are
// left to the writes that follow.
void make_dirs(char *path) noexcept {
    for (char *p = path + (path[0] ? 1 : 0); *p; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        mkdir(path, 0700);
        *p = '/';
    }
    mkdir(path, 0700);
}

void append_file(const char *dir, const char *name, std::string_view block) noexcept {
    char path[800];
    std::snprintf(path, sizeof path, "%s/%s", dir, name);
    tw::Fd fd(open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (fd) tw::write_all(fd.get(), block.data(), block.size());
}

} // namespace

extern "C" TW_API int tw_log_open(const char *base, const char *id) noexcept {
    if (!base || !id) return -1;
    std::snprintf(log_dir, sizeof log_dir, "%s/logs/%s", base, id);
    char path[sizeof log_dir];
    std::snprintf(path, sizeof path, "%s", log_dir);
    make_dirs(path);
    log_active = 1;
    return 0;
}

extern "C" TW_API int tw_log_active(void) noexcept { return log_active; }

extern "C" TW_API const char *tw_log_dir(void) noexcept { return log_active ? log_dir : nullptr; }

extern "C" TW_API void tw_logf(const char *tag, const char *format, ...) noexcept {
    time_t now = time(nullptr);
    if (!log_active || !tag || !format) return;
    struct tm local {};
    char stamp[32] = "";
    if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    tw::OwnedBuf entry;
    va_list ap;
    va_start(ap, format);
    bool built = tw::guarded(false, [&] {
        tw::appendf(entry.get(), "[%s] %s\n", stamp, tag);
        tw::appendv(entry.get(), format, ap);
        tw::append(entry.get(), "\n\n");
        return true;
    });
    va_end(ap);
    if (built) append_file(log_dir, "session.log", entry.view());
}

extern "C" TW_API void tw_log_wire(const char *dir, const char *direction, const char *body,
                                   size_t length) noexcept {
    if (!log_active || !dir || !direction || !body) return;
    size_t shown = length < wire_body_limit ? length : wire_body_limit;
    tw::OwnedBuf line;
    tw::guarded_void([&] {
        tw::appendf(line.get(), "{\"dir\":\"%s\",\"bytes\":%zu,\"body\":\"", direction, length);
        tw::append_json(line.get(), std::string_view(body, shown));
        tw::append(line.get(), "\"}\n");
        append_file(dir, "wire.jsonl", line.view());
    });
}
