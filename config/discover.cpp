// Delegates found in the environment: hosted Ollama keys become endpoint
// delegates and exits (each key exported as TARNWICK_OLLAMA_KEY_N for the
// exit to name), Claude Code tokens become cli delegates.
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/boundary.hpp"
#include "platform/field.hpp"
#include "tarnwick.h"

namespace {

// The hosted Ollama service's OpenAI-compatible endpoint, used unless
// OLLAMA_ENDPOINT names another.
constexpr const char kOllamaHost[] = "ollama.com";
constexpr const char kOllamaPath[] = "/v1/chat/completions";
constexpr const char kOllamaModel[] = "gpt-oss:120b";
// Counts the suffixes 0 to 62; with the bare name, a family has 64 possible variables.
constexpr int kNumberedVariables = 63;
constexpr std::size_t kMaxValue = 511;

const char *nonempty_env(const char *name) {
    const char *value = std::getenv(name);
    return value && *value ? value : nullptr;
}

std::string numbered(const char *base, std::size_t n) { return std::string(base) + "_" + std::to_string(n); }

// Ids are cut to the field's 31 characters by copy_field.
std::string numbered_id(const char *stem, std::size_t n) { return std::string(stem) + "-" + std::to_string(n); }

// Calls found(value) for every non-empty variable of the family, in the
// order BASE, BASE_0 .. BASE_62; gaps do not stop the scan.
template <class Found>
void scan_family(const char *base, Found found) {
    for (int i = -1; i < kNumberedVariables; ++i) {
        std::string name = i < 0 ? std::string(base) : numbered(base, static_cast<std::size_t>(i));
        // The value is copied, cut to 511 bytes, before found runs, because found may call setenv,
        // which can invalidate a pointer from getenv.
        if (const char *value = nonempty_env(name.c_str())) found(std::string(value).substr(0, kMaxValue));
    }
}

// Claims the next free slot and clears it. The caller must first check that n_delegates is below
// TW_MAX_DELEGATES. The id takes the slot's index in the whole table, not a count per stem: after
// ollama-0 and ollama-1 the first Claude entry is claude-2.
tw_delegate &next_delegate(tw_config *cfg, const char *stem) {
    tw_delegate &d = cfg->delegates[cfg->n_delegates];
    d = tw_delegate{};
    tw::copy_field(d.id, numbered_id(stem, cfg->n_delegates));
    d.max_parallel = 1;
    ++cfg->n_delegates;
    return d;
}

// Returns the number of delegates added; exits are not counted.
std::size_t scan_ollama(tw_config *cfg) {
    std::size_t added = 0, keys = 0;
    scan_family("OLLAMA_KEY", [&](const std::string &key) {
        const char *endpoint_env = nonempty_env("OLLAMA_ENDPOINT");
        const char *model_env = nonempty_env("OLLAMA_MODEL");
        std::string endpoint = endpoint_env ? endpoint_env : std::string("https://") + kOllamaHost + kOllamaPath;
        std::string model = model_env ? model_env : kOllamaModel;
        // Numbers the keys found, not their variables' suffixes: if only OLLAMA_KEY_5 is set, it
        // is exported as TARNWICK_OLLAMA_KEY_1. Counting before the capacity checks keeps each
        // name tied to its key even when a table is full.
        std::string exported = numbered("TARNWICK_OLLAMA_KEY", ++keys);
        if (cfg->n_delegates < TW_MAX_DELEGATES) {
            tw_delegate &d = next_delegate(cfg, "ollama");
            tw::copy_field(d.kind, "openai");
            tw::copy_field(d.key, key);
            tw::copy_field(d.description, "Ollama, lokales Modell, setzt um statt zu planen");
            tw::copy_field(d.tags, "implement,local,cheap,ollama");
            tw::copy_field(d.endpoint, endpoint);
            tw::copy_field(d.model, model);
            ++added;
        }
        // Exits have their own limit, so a key can still become an exit when the delegate table is
        // full. The exit stores the name of the exported variable, while the delegate holds the
        // key itself. In an empty table the first exit gets id ollama-0 and label "Ollama 1".
        if (cfg->n_exits < TW_MAX_EXITS) {
            tw_exit &e = cfg->exits[cfg->n_exits];
            e = tw_exit{};
            tw::copy_field(e.id, numbered_id("ollama", cfg->n_exits));
            tw::copy_field(e.label, "Ollama " + std::to_string(cfg->n_exits + 1));
            tw::copy_field(e.endpoint, endpoint);
            tw::copy_field(e.model, model);
            tw::copy_field(e.key_env, exported);
            ++cfg->n_exits;
        }
        ::setenv(exported.c_str(), key.c_str(), 1);
    });
    return added;
}

std::size_t scan_claude(tw_config *cfg) {
    std::size_t added = 0;
    scan_family("CLAUDE_CODE_OAUTH_TOKEN", [&](const std::string &token) {
        // Leaves only this callback; the scan goes on, but later tokens are dropped the same way.
        if (cfg->n_delegates >= TW_MAX_DELEGATES) return;
        tw_delegate &d = next_delegate(cfg, "claude");
        tw::copy_field(d.kind, "cli");
        tw::copy_field(d.cmd, "claude -p");
        tw::copy_field(d.key, token);
        d.prio = 10;
        tw::copy_field(d.description, "Claude Code, plant und definiert Arbeit");
        tw::copy_field(d.tags, "plan,design,review,claude");
        ++added;
    });
    return added;
}

} // namespace

// Appends to what the record already holds, so a second call on the same record adds the entries
// again. A null record gives 0.
extern "C" TW_API size_t tw_config_scan_env(tw_config *cfg) noexcept {
    return tw::guarded(static_cast<size_t>(0), [&]() -> size_t {
        if (!cfg) return 0;
        // A separate statement fixes the order, which operands of + would not: Ollama keys take
        // delegate slots first and Claude tokens get what is left.
        std::size_t added = scan_ollama(cfg);
        return added + scan_claude(cfg);
    });
}
