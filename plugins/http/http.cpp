// The http transport plugin: registers the transport "http", chat-completions
// as the library's curl transport sends and reads it, over a connection kept
// open for the whole process. It reads the same settings: the endpoint, the
// model and the key variable of the configuration, and
// TARNWICK_SILENCE_SECONDS for streams.
#include <cstdlib>
#include <cstring>
#include <string>

#include "chat.hpp"
#include "tarnwick.h"

namespace {

tw_host *g_host = nullptr;

std::string field(const char *text, std::size_t size) { return std::string(text, strnlen(text, size)); }

int silence_ms() {
    const char *text = std::getenv("TARNWICK_SILENCE_SECONDS");
    char *end = nullptr;
    long seconds = text && *text ? std::strtol(text, &end, 10) : 0;
    return seconds > 0 && !*end && seconds < 24 * 3600 ? static_cast<int>(seconds * 1000) : 60 * 1000;
}

// Read at every request: the front-end may change the configuration between them.
twhttp::Settings settings() {
    twhttp::Settings s;
    s.registry = tw_host_registry(g_host);
    s.silence_ms = silence_ms();
    const tw_config *cfg = tw_host_config(g_host);
    if (!cfg) return s;
    s.url = field(cfg->endpoint, sizeof cfg->endpoint);
    s.model = field(cfg->model, sizeof cfg->model);
    std::string key_env = field(cfg->api_key_env, sizeof cfg->api_key_env);
    const char *key = key_env.empty() ? nullptr : std::getenv(key_env.c_str());
    if (key) s.key = key;
    return s;
}

int http_init(tw_host *host) {
    g_host = host;
    return tw_host_add_transport(host, "http", twhttp::chat_transport(settings));
}

const tw_plugin_desc kDescriptor = {TW_PLUGIN_ABI, "http",
                                    "chat-completions over one connection kept for the whole process", http_init};

} // namespace

extern "C" __attribute__((visibility("default"))) const tw_plugin_desc *tw_plugin_describe(void) {
    return &kDescriptor;
}
