// The session store: a transcript of one JSON line per message and a small
// metadata file per session. Every append is its own open, write, flush and
// close, so processes may share a sessions directory without locks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>

#include "core/buf.hpp"
#include "platform/boundary.hpp"
#include "platform/fail.hpp"
#include "platform/fd.hpp"
#include "platform/field.hpp"
#include "platform/owned_buf.hpp"
#include "platform/tempfile.hpp"
#include "sessions/store.hpp"
#include "sessions/transcript.hpp"
#include "tarnwick.h"

using tw::fail;
using tw::sessions::meta_path;
using tw::sessions::transcript_path;

namespace {

constexpr std::size_t kMaxId = 63;
constexpr std::size_t kMaxDir = 511;
constexpr std::size_t kMaxCwd = 511;

// mkdir -p: every prefix ending before a slash (after the first character),
// then dir itself. An existing directory is fine.
int make_dirs(const std::string &dir, tw_buf *err) {
    if (dir.empty()) return fail(err, "session: cannot create %s: %s", dir.c_str(), std::strerror(ENAMETOOLONG));
    auto make = [&](const std::string &path) {
        return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
    };
    for (std::size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
        if (!make(dir.substr(0, slash))) return fail(err, "session: cannot create %s: %s", dir.c_str(), std::strerror(errno));
    }
    if (!make(dir)) return fail(err, "session: cannot create %s: %s", dir.c_str(), std::strerror(errno));
    return 0;
}

std::string working_directory() {
    char cwd[kMaxCwd + 1];
    return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string("?");
}

// The metadata is written to a private temporary file beside it and renamed
// into place, so a reader sees the old or the new file, never half of one.
// A metadata file that cannot be written is not an error of the opening.
void write_meta(const std::string &dir, const std::string &id) {
    long now = static_cast<long>(std::time(nullptr));
    std::string text = "cwd=" + working_directory() + "\ncreated=" + std::to_string(now) +
                       "\nopened=" + std::to_string(now) + "\n";
    tw::TempFile tmp;
    if (!tmp.create_in(dir, id + ".meta.tmp")) return;
    if (!tmp.write(text)) return;
    tmp.close();
    if (::rename(tmp.path().c_str(), meta_path(dir, id).c_str()) == 0) tmp.keep();
}

} // namespace

extern "C" TW_API int tw_session_open(tw_session *session, const char *dir, const char *id,
                                      tw_buf *err) noexcept {
    return tw::guarded(-1, err, "session: out of memory", [&] {
        if (!session || !id || !dir) return fail(err, "session: dir and id are required");
        if (std::strlen(id) > kMaxId || std::strlen(dir) > kMaxDir) return fail(err, "session: id or dir too long");
        tw::copy_field(session->id, id);
        tw::copy_field(session->dir, dir);
        if (make_dirs(session->dir, err) != 0) return -1;
        std::string path = transcript_path(session->dir, session->id);
        // Only a transcript made here has a name that is not on the disk yet.
        tw::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd) tw::sessions::note_created(session->dir);
        else if (errno == EEXIST) fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        if (!fd) return fail(err, "session: cannot open %s: %s", path.c_str(), std::strerror(errno));
        fd.reset();
        write_meta(session->dir, session->id);
        return 0;
    });
}

extern "C" TW_API int tw_session_append(const tw_session *session, const char *role, const char *text,
                                        tw_buf *err) noexcept {
    return tw::guarded(-1, err, "session: out of memory", [&] {
        if (!session) return fail(err, "session: dir and id are required");
        if (!role || !text) return fail(err, "session: role and text are required");
        return tw::sessions::append_now(*session, role, text, err);
    });
}

extern "C" TW_API int tw_session_count(const tw_session *session, size_t *count_out, tw_buf *err) noexcept {
    return tw::guarded(-1, err, "session: out of memory", [&] {
        if (!session || !count_out) return fail(err, "session: dir and id are required");
        *count_out = 0;
        std::string path = transcript_path(session->dir, session->id);
        tw::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            if (errno == ENOENT) return 0;
            return fail(err, "session: cannot read %s: %s", path.c_str(), std::strerror(errno));
        }
        std::size_t records = 0;
        char block[4096];
        for (;;) {
            ssize_t n = ::read(fd.get(), block, sizeof block);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(err, "session: read error on %s", path.c_str());
            if (n == 0) break;
            for (ssize_t i = 0; i < n; ++i) records += block[i] == '\n';
        }
        *count_out = records;
        return 0;
    });
}
