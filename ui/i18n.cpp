// Message catalogues: "key = value" files named <language>.msg, found in a
// short list of directories. The active language's catalogue is searched
// first and English behind it, so a missing translation shows the English text.
#include "ui/i18n.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/boundary.hpp"
#include "platform/fail.hpp"
#include "platform/field.hpp"
#include "platform/lines.hpp"
#include "tarnwick.h"

namespace {

constexpr std::size_t kMaxEntries = 512;
constexpr std::size_t kMaxDirs = 8;
constexpr std::size_t kLineBuffer = 1400; // lines of at most 1399 characters
constexpr std::size_t kExeLink = 512;     // /proc/self/exe target, at most 511 characters
constexpr std::size_t kExeLocaleDir = 600;

struct Entry {
    char key[96];
    char value[1024];
};

struct Catalogue {
    Entry entries[kMaxEntries];
    std::size_t count = 0;

    const char *find(const char *key) const {
        for (std::size_t i = 0; i < count; ++i)
            if (std::strcmp(entries[i].key, key) == 0) return entries[i].value;
        return nullptr;
    }
    const char *key_at(std::size_t i) const { return i < count ? entries[i].key : nullptr; }
};

// Static storage: nothing is allocated or freed for the tables.
Catalogue main_table;
Catalogue fallback_table;
char dirs[kMaxDirs][256];
std::size_t dir_count = 0;
char active_lang[16] = "en";

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && std::strchr(" \t\r\n", s.back())) s.remove_suffix(1);
    return s;
}

// Reads one catalogue file into table (emptied first); the number of entries.
std::size_t read_catalogue(const std::string &path, Catalogue &table) {
    table.count = 0;
    tw::LineFile file;
    if (!file.open(path)) return 0;
    std::string piece;
    while (table.count < kMaxEntries && file.next(piece, kLineBuffer)) {
        std::string_view line = trim(piece);
        if (line.empty() || line.front() == '#') continue;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = trim(line.substr(0, eq));
        if (key.empty()) continue;
        Entry &entry = table.entries[table.count++];
        tw::copy_field(entry.key, key);
        tw::copy_field(entry.value, trim(line.substr(eq + 1)));
    }
    return table.count;
}

// Fills table from "<dir>/<code>.msg" of the first directory whose file
// yields an entry.
bool load_first(const std::string &code, Catalogue &table) {
    for (std::size_t i = 0; i < dir_count; ++i)
        if (read_catalogue(std::string(dirs[i]) + "/" + code + ".msg", table) > 0) return true;
    return false;
}

bool empty(const char *s) { return !s || !*s; }

// The language code of a locale name: "de_DE.UTF-8" gives "de".
std::string pick_language(const char *code) {
    const char *source = code;
    for (const char *name : {"TARNWICK_LOCALE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (!empty(source)) break;
        source = std::getenv(name);
    }
    if (empty(source) || std::strchr(".@_", source[0])) return "en";
    std::string lang;
    for (const char *p = source; *p && !std::strchr("._@", *p) && lang.size() < sizeof active_lang - 1; ++p)
        lang.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p))));
    return lang == "c" ? "en" : lang;
}

// "<directory of the running executable>/share/locale", or "".
std::string exe_locale_dir() {
    char target[kExeLink];
    ssize_t n = ::readlink("/proc/self/exe", target, sizeof target - 1);
    if (n <= 0) return {};
    std::string_view exe(target, static_cast<std::size_t>(n));
    std::size_t slash = exe.rfind('/');
    if (slash == std::string_view::npos) return {};
    std::string dir = std::string(exe.substr(0, slash)) + "/share/locale";
    if (dir.size() > kExeLocaleDir - 1) dir.resize(kExeLocaleDir - 1);
    return dir;
}

} // namespace

namespace tw {

void i18n_reset() noexcept {
    main_table.count = 0;
    fallback_table.count = 0;
    dir_count = 0;
    copy_field(active_lang, "en");
}

} // namespace tw

extern "C" TW_API void tw_i18n_add_dir(const char *dir) noexcept {
    if (!dir || dir_count >= kMaxDirs) return;
    tw::copy_field(dirs[dir_count++], dir);
}

extern "C" TW_API int tw_i18n_load(tw_buf *err, const char *code) noexcept {
    return tw::guarded(-1, err, "i18n: out of memory", [&] {
        const std::string lang = empty(code) ? active_lang : code;
        main_table.count = 0;
        load_first(lang, main_table);
        // English over a found English catalogue would only repeat it; the
        // fallback then keeps what an earlier load put there.
        if (!(lang == "en" && main_table.count > 0)) load_first("en", fallback_table);
        if (main_table.count == 0 && fallback_table.count == 0)
            return tw::fail(err, "i18n: no catalogue for '%s' in %zu directories", lang.c_str(), dir_count);
        tw::copy_field(active_lang, lang);
        return 0;
    });
}

extern "C" TW_API const char *tw_i18n_init(const char *code) noexcept {
    tw::guarded_void([&] {
        tw::copy_field(active_lang, pick_language(code));
        const char *env_dir = std::getenv("TARNWICK_LOCALE_DIR");
        if (!empty(env_dir)) tw_i18n_add_dir(env_dir);
        const std::string exe_dir = exe_locale_dir();
        if (!exe_dir.empty()) tw_i18n_add_dir(exe_dir.c_str());
        tw_i18n_add_dir("share/locale");
        tw_i18n_add_dir("/usr/local/share/tarnwick/locale");
        tw_i18n_load(nullptr, nullptr);
    });
    return active_lang;
}

extern "C" TW_API const char *tw_i18n_lang(void) noexcept { return active_lang; }

extern "C" TW_API const char *tw_td(const char *key, const char *def) noexcept {
    if (!key) return def ? def : "";
    if (const char *text = main_table.find(key)) return text;
    if (const char *text = fallback_table.find(key)) return text;
    return def ? def : key;
}

extern "C" TW_API const char *tw_t(const char *key) noexcept { return tw_td(key, nullptr); }

extern "C" TW_API size_t tw_i18n_count(void) noexcept { return main_table.count; }

extern "C" TW_API const char *tw_i18n_key(size_t i) noexcept { return main_table.key_at(i); }

extern "C" TW_API int tw_i18n_fallback_count(void) noexcept { return static_cast<int>(fallback_table.count); }

extern "C" TW_API const char *tw_i18n_fallback_key(int i) noexcept {
    return i < 0 ? nullptr : fallback_table.key_at(static_cast<std::size_t>(i));
}
