// Reading and checking the shared settings for one request.
#include "wire/settings.hpp"

#include <cstdlib>
#include <cstring>

#include "platform/fail.hpp"

namespace wire {
namespace {

template <std::size_t N> std::string field(const char (&text)[N]) { return std::string(text, strnlen(text, N)); }

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The full URL a base URL stands for ("http://host:8080/" or ".../v1" with
// path "/v1/messages"); empty when url has a path of its own.
std::string full_url(std::string_view url, std::string_view path) {
    if (!url.empty() && url.back() == '/') url.remove_suffix(1);
    if (ends_with(url, "/v1")) return std::string(url) + std::string(path.substr(3));
    std::size_t scheme = url.find("://");
    bool no_path = scheme != std::string_view::npos && url.find('/', scheme + 3) == std::string_view::npos;
    return no_path ? std::string(url) + std::string(path) : "";
}

} // namespace

int read_settings(const tw_host *host, const char *who, std::string_view default_url, std::string_view path,
                  Settings &settings, tw_buf *err) {
    const tw_config *cfg = tw_host_config(host);
    if (!cfg) return tw::fail(err, "%s: no configuration", who);
    settings.url = cfg->endpoint[0] ? field(cfg->endpoint) : std::string(default_url);
    if (std::string full = full_url(settings.url, path); !full.empty())
        return tw::fail(err, "%s: endpoint %s is a base URL: the full URL is needed, e.g. %s", who,
                        settings.url.c_str(), full.c_str());
    settings.model = field(cfg->model);
    if (settings.model.empty())
        return tw::fail(err, "%s: no model: set model in the configuration or pass --model NAME", who);
    const char *key = cfg->api_key_env[0] ? std::getenv(cfg->api_key_env) : nullptr;
    settings.key = key ? key : "";
    return 0;
}

} // namespace wire
