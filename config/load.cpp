// Loading the configuration file and its drop-in directory: key = value
// lines, repeatable list keys, and the field lists of delegates and exits.
// The first failure ends the load with one message.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/secret_store.hpp"
#include "platform/boundary.hpp"
#include "platform/dir.hpp"
#include "platform/fail.hpp"
#include "platform/field.hpp"
#include "platform/lines.hpp"
#include "tarnwick.h"

using tw::fail;

namespace {

constexpr std::size_t kLineBuffer = 2048;
constexpr std::size_t kMaxDropIns = 64;
constexpr std::size_t kMaxDropInDir = 599;
constexpr std::size_t kMaxDropInPath = 699;

// The result always points into s (an empty result too), never to NULL.
std::string_view trim(std::string_view s, std::string_view leading, std::string_view trailing) {
    std::size_t begin = s.find_first_not_of(leading);
    s.remove_prefix(begin == std::string_view::npos ? s.size() : begin);
    std::size_t end = s.find_last_not_of(trailing);
    return s.substr(0, end == std::string_view::npos ? 0 : end + 1);
}

std::string_view trim_line(std::string_view s) { return trim(s, " \t", " \t\r\n"); }
std::string_view trim_field(std::string_view s) { return trim(s, " \t", " \t"); }

// The line being applied, named in messages as "config: PATH:LINE: ...",
// and where those messages go.
struct Where {
    const char *path;
    unsigned line;
    tw_buf *err;
};

// A value with a field name's prefix ("name=") gives its text.
bool take(std::string_view field, std::string_view prefix, std::string_view &value) {
    if (field.substr(0, prefix.size()) != prefix) return false;
    value = field.substr(prefix.size());
    return true;
}

// Splits a field list at "|", trims each field and skips empty ones. Bare
// fields (without "=") go to on_bare with their position among bare fields;
// the others to on_named, which says whether it knew the field.
template <class Bare, class Named>
bool each_field(std::string_view list, Bare on_bare, Named on_named, std::string &unknown) {
    std::size_t bare = 0;
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t bar = std::min(list.find('|', start), list.size());
        std::string_view field = trim_field(list.substr(start, bar - start));
        start = bar + 1;
        if (field.empty()) continue;
        if (field.find('=') == std::string_view::npos) {
            on_bare(field, bare++);
        } else if (!on_named(field)) {
            unknown = std::string(field);
            return false;
        }
    }
    return true;
}

// A number as the command line takes it: decimal digits only, a minus sign
// first for a type that can be negative, nothing around it, and within
// [low, high]. A value that is not such a number fails the load: a number
// read as far as it goes ("1e9" as 1, "-1" as the largest count) would
// quietly mean something else than what was written.
template <class T> int take_number(std::string_view text, T low, T high, T &into, const char *what, const Where &at) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size() && value >= low && value <= high) {
        into = value;
        return 0;
    }
    return fail(at.err, "config: %s:%u: %s must be a whole number from %s to %s, not '%s'", at.path, at.line, what,
                std::to_string(low).c_str(), std::to_string(high).c_str(), std::string(text).c_str());
}

int take_boolean(std::string_view text, int &into, const char *what, const Where &at) {
    if (text == "1" || text == "true" || text == "yes") into = 1;
    else if (text == "0" || text == "false" || text == "no") into = 0;
    else return fail(at.err, "config: %s:%u: %s must be 0, 1, false, true, no or yes, not '%s'", at.path, at.line, what,
                     std::string(text).c_str());
    return 0;
}

int add_delegate(tw_config *cfg, std::string_view list, const Where &at) {
    if (cfg->n_delegates >= TW_MAX_DELEGATES)
        return fail(at.err, "config: %s:%u: more than %d delegates", at.path, at.line, TW_MAX_DELEGATES);
    tw_delegate &d = cfg->delegates[cfg->n_delegates];
    d = tw_delegate{};
    d.max_parallel = 1;
    std::string unknown;
    int numbers = 0; // -1 once a number field failed the load
    bool known = each_field(
        list,
        [&](std::string_view bare, std::size_t index) {
            if (index == 0) tw::copy_field(d.id, bare);
            else tw::copy_field(d.description, bare);
        },
        [&](std::string_view field) {
            std::string_view v;
            constexpr int most = std::numeric_limits<int>::max();
            if (take(field, "prio=", v)) {
                if (numbers == 0) numbers = take_number(v, std::numeric_limits<int>::min(), most, d.prio, "delegate field prio", at);
            } else if (take(field, "max_parallel=", v)) {
                if (numbers == 0) numbers = take_number(v, 1, most, d.max_parallel, "delegate field max_parallel", at);
            } else if (take(field, "kind=", v)) tw::copy_field(d.kind, v);
            else if (take(field, "cmd=", v)) tw::copy_field(d.cmd, v);
            else if (take(field, "tags=", v)) tw::copy_field(d.tags, v);
            else if (take(field, "endpoint=", v)) tw::copy_field(d.endpoint, v);
            else if (take(field, "model=", v)) tw::copy_field(d.model, v);
            else if (take(field, "key_env=", v)) tw::copy_field(d.key_env, v);
            else return false;
            return true;
        },
        unknown);
    if (numbers != 0) return -1; // its message is in err
    if (!known)
        return fail(at.err, "config: %s:%u: unknown delegate field '%s'", at.path, at.line, unknown.c_str());
    if (!d.id[0]) return fail(at.err, "config: %s:%u: delegate without an id", at.path, at.line);
    if (!d.endpoint[0] || !d.model[0])
        return fail(at.err, "config: %s:%u: delegate '%s' needs endpoint and model", at.path, at.line, d.id);
    ++cfg->n_delegates;
    return 0;
}

int add_exit(tw_config *cfg, std::string_view list, const Where &at) {
    if (cfg->n_exits >= TW_MAX_EXITS)
        return fail(at.err, "config: %s:%u: more than %d exits", at.path, at.line, TW_MAX_EXITS);
    tw_exit &e = cfg->exits[cfg->n_exits];
    e = tw_exit{};
    std::string unknown;
    bool known = each_field(
        list,
        [&](std::string_view bare, std::size_t index) {
            if (index == 0) tw::copy_field(e.id, bare);
            else tw::copy_field(e.label, bare);
        },
        [&](std::string_view field) {
            std::string_view v;
            if (take(field, "endpoint=", v)) tw::copy_field(e.endpoint, v);
            else if (take(field, "model=", v)) tw::copy_field(e.model, v);
            else if (take(field, "key_env=", v)) tw::copy_field(e.key_env, v);
            else return false;
            return true;
        },
        unknown);
    if (!known) return fail(at.err, "config: %s:%u: unknown exit field '%s'", at.path, at.line, unknown.c_str());
    if (!e.id[0] || !e.endpoint[0] || !e.model[0])
        return fail(at.err, "config: %s:%u: exit needs id, endpoint and model", at.path, at.line);
    if (!e.label[0]) tw::copy_field(e.label, e.id);
    ++cfg->n_exits;
    return 0;
}

// what names the list in the message for a full one ("plugins").
template <std::size_t N, std::size_t M>
int add_to_list(char (&list)[N][M], std::size_t &count, std::string_view value, const Where &at,
                const char *what) {
    if (count >= N)
        return fail(at.err, "config: %s:%u: more than %d %s", at.path, at.line, static_cast<int>(N), what);
    tw::copy_field(list[count++], value);
    return 0;
}

// A relative plugin path names a file beside the configuration file that
// gives it, wherever tarnwick was started. A file named without a folder is
// in the working directory, spelled "./" so that dlopen does not search the
// library path instead.
int add_plugin(tw_config *cfg, std::string_view value, const Where &at) {
    std::string path(value);
    if (!value.empty() && value[0] != '/') {
        std::string_view file(at.path);
        std::size_t slash = file.rfind('/');
        path.insert(0, slash == std::string_view::npos ? std::string("./") : std::string(file.substr(0, slash + 1)));
    }
    // Cut to the field, the path would name another file.
    if (path.size() >= sizeof cfg->plugins[0])
        return fail(at.err, "config: %s:%u: plugin path longer than %zu bytes", at.path, at.line,
                    sizeof cfg->plugins[0] - 1);
    return add_to_list(cfg->plugins, cfg->n_plugins, path, at, "plugins");
}

int apply(tw_config *cfg, std::string_view key, std::string_view value, const Where &at) {
    struct Text {
        const char *key;
        char *field;
        std::size_t size;
    };
#define TW_TEXT_KEY(name) {#name, cfg->name, sizeof cfg->name}
    const Text texts[] = {
        TW_TEXT_KEY(endpoint),       TW_TEXT_KEY(model),          TW_TEXT_KEY(api_key_env),
        TW_TEXT_KEY(transport),      TW_TEXT_KEY(memory_url),     TW_TEXT_KEY(memory_key_env),
        TW_TEXT_KEY(telegram_allow), TW_TEXT_KEY(locale),         TW_TEXT_KEY(theme),
        TW_TEXT_KEY(system_prompt),  TW_TEXT_KEY(session_dir),    TW_TEXT_KEY(cli_cmd),
    };
#undef TW_TEXT_KEY
    for (const Text &t : texts) {
        if (key == t.key) {
            tw::copy_field(t.field, t.size, value);
            return 0;
        }
    }
    constexpr unsigned long any = std::numeric_limits<unsigned long>::max();
    if (key == "steps") return take_number(value, 0ul, any, cfg->steps, "steps", at);
    if (key == "max_bytes") return take_number(value, 0ul, any, cfg->max_bytes, "max_bytes", at);
    if (key == "autonomous") return take_boolean(value, cfg->autonomous, "autonomous", at);
    if (key == "skills_dir")
        return add_to_list(cfg->skills_dir, cfg->n_skills_dir, value, at, "skills_dir");
    if (key == "plugin") return add_plugin(cfg, value, at);
    if (key == "delegate") return add_delegate(cfg, value, at);
    if (key == "exit") return add_exit(cfg, value, at);
    // No field of the record holds it: the file tools' check is process-wide.
    if (key == "allow_secret_files") return tw::allow_secret_files(value), 0;
    return fail(at.err, "config: %s:%u: unknown key '%s'", at.path, at.line, std::string(key).c_str());
}

int load_one(tw_config *cfg, const char *path, tw_buf *err) {
    tw::LineFile file;
    if (!file.open(path)) {
        int code = errno;
        if (code == ENOENT) return fail(err, "config: %s: not found", path);
        return fail(err, "config: %s: %s", path, std::strerror(code));
    }
    Where at{path, 0, err};
    std::string piece;
    while (file.next(piece, kLineBuffer)) {
        ++at.line;
        std::string_view line = trim_line(piece);
        if (line.empty() || line[0] == '#') continue;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return fail(at.err, "config: %s:%u: no '=' in: %s", at.path, at.line, std::string(line).c_str());
        if (apply(cfg, trim_line(line.substr(0, eq)), trim_line(line.substr(eq + 1)), at) != 0) return -1;
    }
    // A file that stops reading part-way must not pass for a shorter file.
    if (file.failed()) return fail(err, "config: %s: %s", path, std::strerror(errno ? errno : EIO));
    return 0;
}

bool is_drop_in(std::string_view name) {
    return name.size() > 5 && name.substr(name.size() - 5) == ".conf";
}

int load_drop_ins(tw_config *cfg, const char *path, tw_buf *err) {
    std::string dir = (std::string(path) + ".d").substr(0, kMaxDropInDir);
    std::vector<std::string> names;
    tw::list_dir(dir, [&](std::string_view name) {
        if (!is_drop_in(name)) return true;
        if (names.size() == kMaxDropIns) return false;
        names.emplace_back(name);
        return true;
    });
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::string file = (dir + "/" + name).substr(0, kMaxDropInPath);
        if (load_one(cfg, file.c_str(), err) != 0) return -1;
    }
    return 0;
}

} // namespace

extern "C" TW_API int tw_config_load(tw_config *cfg, const char *path, tw_buf *err) noexcept {
    return tw::guarded(-1, [&] {
        if (!cfg || !path) return -1;
        if (load_one(cfg, path, err) != 0) return -1;
        return load_drop_ins(cfg, path, err);
    });
}
