// Fuzzing the message catalogue loader: any file stands as both the active
// language's catalogue and the English one, and every key it yields is
// looked up.
#include <cstring>
#include <string>

#include "fuzz/support.hpp"
#include "fuzz/targets.hpp"
#include "tarnwick.h"

int fuzz_catalogue(const uint8_t *data, size_t size) {
    using twfuzz::require;
    static const std::string dir = [] {
        std::string locale = twfuzz::scratch_dir() + "/locale";
        tw_i18n_add_dir(locale.c_str());
        return locale;
    }();
    twfuzz::scratch_file("locale/fz.msg", data, size);
    twfuzz::scratch_file("locale/en.msg", data, size);
    tw_buf err{};
    if (tw_i18n_load(&err, "fz") != 0) require(err.len > 0 && tw_i18n_count() == 0, "a failed load says why");
    for (size_t i = 0; i < tw_i18n_count(); ++i) {
        const char *key = tw_i18n_key(i);
        require(key != nullptr, "every entry has a key");
        require(tw_t(key) != key && tw_td(key, nullptr) == tw_t(key), "every key has its text");
    }
    require(tw_i18n_key(tw_i18n_count()) == nullptr, "no key past the end");
    for (int i = 0; i < tw_i18n_fallback_count(); ++i) require(tw_i18n_fallback_key(i) != nullptr, "English keys");
    require(tw_i18n_fallback_key(-1) == nullptr, "no key before the start");
    tw_buf_free(&err);
    return 0;
}
