// Fuzzing the configuration loader: any file, loaded over the defaults.
// Every text of the record must stay terminated inside its field and every
// table within its capacity.
#include <cstring>
#include <string>

#include "fuzz/support.hpp"
#include "fuzz/targets.hpp"
#include "tarnwick.h"

namespace {

using twfuzz::require;

// Taking the array by reference lets N be deduced from the field, so the search covers exactly its
// bytes and never runs into the next field.
template <size_t N>
void require_text(const char (&field)[N]) {
    require(std::memchr(field, '\0', N) != nullptr, "a text ends inside its field");
}

// A full table (used == Rows) passes. The rows past used are checked as well, so they too must
// hold a terminator.
template <size_t Rows, size_t N>
void require_texts(const char (&rows)[Rows][N], size_t used) {
    require(used <= Rows, "a table keeps to its capacity");
    for (const auto &row : rows) require_text(row);
}

void check(const tw_config &c) {
    // Tested before the last loop below, which indexes delegates up to n_delegates.
    require(c.n_delegates <= TW_MAX_DELEGATES && c.n_exits <= TW_MAX_EXITS, "tables keep to their capacity");
    for (const tw_delegate &d : c.delegates) {
        require_text(d.id), require_text(d.kind), require_text(d.cmd), require_text(d.key);
        require_text(d.description), require_text(d.tags), require_text(d.endpoint), require_text(d.model);
        require_text(d.key_env);
    }
    for (const tw_exit &e : c.exits) {
        require_text(e.id), require_text(e.label), require_text(e.endpoint), require_text(e.model);
        require_text(e.key_env);
    }
    require_texts(c.skills_dir, c.n_skills_dir);
    require_texts(c.plugins, c.n_plugins);
    require_text(c.endpoint), require_text(c.model), require_text(c.api_key_env), require_text(c.transport);
    require_text(c.theme), require_text(c.system_prompt), require_text(c.session_dir), require_text(c.cli_cmd);
    require_text(c.memory_url), require_text(c.memory_key_env), require_text(c.telegram_allow);
    require_text(c.locale);
    require(c.autonomous >= -1 && c.autonomous <= 1, "autonomy is set, unset or off");
    // Unlike the texts, this is asked only of the delegates in use: with n_delegates at 2, entries
    // 0 and 1.
    for (size_t i = 0; i < c.n_delegates; ++i) require(c.delegates[i].max_parallel >= 1, "a delegate runs a task");
}

} // namespace

int fuzz_config(const uint8_t *data, size_t size) {
    const std::string path = twfuzz::scratch_file("tarnwick.conf", data, size);
    tw_config cfg;
    // The record starts uninitialised on the stack, and check reads even its unused rows, so the
    // defaults must be in place before the load.
    tw_config_init(&cfg);
    tw_buf err{};
    if (tw_config_load(&cfg, path.c_str(), &err) != 0) require(err.len > 0, "a failed load says why");
    // Runs after a failed load too: a rejected file must still leave a well-formed record.
    check(cfg);
    tw_buf_free(&err);
    return 0;
}
