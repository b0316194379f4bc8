// The process's table of credentials and the one pass that takes them out
// of a tool's output.
#include "core/secrets.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fail.hpp"

namespace tw {
namespace {

// Gathers credential values from the configuration and the environment into one process-wide
// table, then replaces them in a text with marks that carry their names. remember_secret drops
// short and repeated values and keeps the table sorted, and redact_secrets relies on that order.
// Both lock table_mutex, which is not recursive, so neither may be called with it held.
struct Secret {
    std::string name;
    std::string value;
};

std::mutex table_mutex;

std::vector<Secret> &table() {
    static std::vector<Secret> secrets;
    return secrets;
}

void remember_variable(const char *variable) {
    if (!variable || !*variable) return;
    if (const char *value = std::getenv(variable)) remember_secret(variable, value);
}

} // namespace

void remember_secret(std::string_view name, std::string_view value) {
    if (value.size() < shortest_secret) return;
    std::lock_guard<std::mutex> lock(table_mutex);
    std::vector<Secret> &secrets = table();
    for (const Secret &s : secrets)
        if (s.value == value) return;
    secrets.push_back({std::string(name), std::string(value)});
    // Longest first, so a key that holds another is replaced whole.
    std::stable_sort(secrets.begin(), secrets.end(),
                     [](const Secret &a, const Secret &b) { return a.value.size() > b.value.size(); });
}

void remember_config_secrets(const tw_config &cfg) {
    remember_variable(cfg.api_key_env);
    remember_variable(cfg.memory_key_env);
    for (std::size_t i = 0; i < cfg.n_delegates && i < TW_MAX_DELEGATES; ++i) {
        const tw_delegate &d = cfg.delegates[i];
        remember_variable(d.key_env);
        // A key written in the configuration itself goes by its variable's name if there is one,
        // else by the delegate's id.
        remember_secret(d.key_env[0] ? d.key_env : d.id, d.key);
    }
    for (std::size_t i = 0; i < cfg.n_exits && i < TW_MAX_EXITS; ++i) remember_variable(cfg.exits[i].key_env);
}

std::size_t redact_secrets(tw_buf *text) {
    if (!text || !text->data || text->len == 0) return 0;
    std::lock_guard<std::mutex> lock(table_mutex);
    // The work is done on a copy, so text stays untouched if memory runs out during the replacing.
    std::string out(text->data, text->len);
    std::size_t replaced = 0;
    for (const Secret &s : table()) {
        const std::string mark = "[redacted:" + s.name + "]";
        // The search goes on behind the mark; starting inside it could find a value that is part
        // of the name and never end.
        for (std::size_t at = out.find(s.value); at != std::string::npos; at = out.find(s.value, at + mark.size())) {
            out.replace(at, s.value.size(), mark);
            ++replaced;
        }
    }
    if (replaced == 0) return 0;
    tw_buf_clear(text);
    append(text, out);
    return replaced;
}

} // namespace tw
