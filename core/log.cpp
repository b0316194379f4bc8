// The process-wide run log: a human-readable journal (session.log) and a
// JSON-lines record of wire traffic (wire.jsonl). Each write opens, appends
// one block and closes, so the log survives crashes up to the last write.
// The wire log is bounded: when wire.jsonl would pass half the bound it
// becomes wire.1.jsonl (the one before is dropped) and a new one starts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "core/buf.hpp"
#include "core/byte_setting.hpp"
#include "core/wire_log.hpp"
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

namespace {

// Where a line of line_bytes goes: wire.jsonl, moved aside first when the
// line would take it past its half of the bound. The most a line may take.
std::size_t wire_room(const std::string &path, std::size_t line_bytes) {
    std::size_t half = tw::wire_log_bytes() / 2;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) + line_bytes > half &&
        st.st_size > 0)
        ::rename(path.c_str(), (path.substr(0, path.size() - 6) + ".1.jsonl").c_str());
    return half;
}

// Writes head, the escaped body and the line's end as one line of the wire
// log. A line longer than the room it may take shows less of its body.
void write_wire_line(const char *dir, std::string_view head, std::string_view body) {
    std::string path = std::string(dir) + "/wire.jsonl";
    tw::OwnedBuf line;
    std::size_t shown = body.size() < wire_body_limit ? body.size() : wire_body_limit;
    for (;;) {
        tw_buf_clear(line.get());
        tw::append(line.get(), head);
        tw::append_json(line.get(), body.substr(0, shown));
        tw::append(line.get(), "\"}\n");
        std::size_t room = wire_room(path, line->len);
        if (line->len <= room || shown == 0) break;
        std::size_t over = line->len - room;
        shown = over >= shown ? 0 : shown - over;
    }
    append_file(dir, "wire.jsonl", line.view());
}

} // namespace

std::size_t tw::wire_log_bytes() noexcept {
    return byte_setting("TARNWICK_WIRE_LOG_BYTES", default_wire_log_bytes).value_or(default_wire_log_bytes);
}

void tw::log_wire_request(const char *dir, std::size_t bytes, std::size_t messages, std::size_t from,
                          std::string_view new_messages) noexcept {
    if (!log_active || !dir) return;
    tw::guarded_void([&] {
        char head[160];
        std::snprintf(head, sizeof head, "{\"dir\":\"request\",\"bytes\":%zu,\"messages\":%zu,\"from\":%zu,\"body\":\"",
                      bytes, messages, from);
        write_wire_line(dir, head, new_messages);
    });
}

extern "C" TW_API void tw_log_wire(const char *dir, const char *direction, const char *body,
                                   size_t length) noexcept {
    if (!log_active || !dir || !direction || !body) return;
    tw::guarded_void([&] {
        std::string head = "{\"dir\":\"" + std::string(direction) + "\",\"bytes\":" + std::to_string(length) +
                           ",\"body\":\"";
        write_wire_line(dir, head, std::string_view(body, length));
    });
}
