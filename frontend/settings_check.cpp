// Checking the settings of a run before its first request.
#include "settings_check.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/dir.hpp"
#include "startup.hpp"
#include "translate.hpp"

namespace front {
namespace {

// The number of the last line of path that sets key, 0 when none does.
unsigned last_line_setting(const std::string &path, std::string_view key) {
    std::ifstream file(path);
    std::string line;
    unsigned number = 0, found = 0;
    while (std::getline(file, line)) {
        ++number;
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        std::size_t eq = line.find_first_not_of(" \t", start + key.size());
        if (eq != std::string::npos && line[eq] == '=') found = number;
    }
    return found;
}

// The files a configuration is read from, in the order the loader reads
// them: the file, then its drop-ins sorted by name.
std::vector<std::string> configuration_files(const std::string &path) {
    std::vector<std::string> files{path};
    std::vector<std::string> drop_ins;
    const std::string dir = path + ".d";
    tw::list_dir(dir, [&](std::string_view name) {
        if (name.size() > 5 && name.substr(name.size() - 5) == ".conf") drop_ins.push_back(dir + "/" + std::string(name));
        return true;
    });
    std::sort(drop_ins.begin(), drop_ins.end());
    files.insert(files.end(), drop_ins.begin(), drop_ins.end());
    return files;
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The chat-completions URL a base URL ("https://host/v1", "http://host:8080/")
// stands for; empty when url is not one.
std::string completions_url(std::string_view url) {
    if (!url.empty() && url.back() == '/') url.remove_suffix(1);
    if (ends_with(url, "/v1")) return std::string(url) + "/chat/completions";
    std::size_t scheme = url.find("://");
    bool no_path = scheme != std::string_view::npos && url.find('/', scheme + 3) == std::string_view::npos;
    return no_path ? std::string(url) + "/v1/chat/completions" : "";
}

} // namespace

Origin setting_origin(const std::string &config_path, const char *key, bool from_flag, const char *flag) {
    if (from_flag) return {flag, false};
    Origin origin{tr("status.origin_default", "the built-in default"), true};
    if (!config_path.empty())
        for (const std::string &file : configuration_files(config_path))
            if (unsigned line = last_line_setting(file, key)) origin = {file + ":" + std::to_string(line), false};
    return origin;
}

bool check_settings(const Options &o, const tw_config &cfg, const std::string &config_path) {
    auto origin = [&](const char *key, bool from_flag, const char *flag) {
        return setting_origin(config_path, key, from_flag, flag);
    };
    if (o.prompt && o.prompt->find_first_not_of(" \t\r\n") == std::string::npos) {
        status(tr("status.prompt_empty", "nothing to do: the task given with -p is empty"));
        return false;
    }
    tw_theme theme{};
    if (!o.list_themes && tw_theme_load(cfg.theme, &theme, nullptr) != 0) {
        status(trf("status.unknown_theme", "theme (%s): there is no palette '%s'; tarnwick --list-themes shows them",
                   origin("theme", false, "").where.c_str(), cfg.theme));
        return false;
    }
    if (o.serves_tools_only() || o.list_themes || o.list_mcp || o.undo || cfg.transport[0]) return true;
    const std::string endpoint = origin("endpoint", o.endpoint.has_value(), "--endpoint").where;
    if (std::string full = completions_url(cfg.endpoint); !full.empty()) {
        status(trf("status.base_url", "endpoint (%s) is a base URL: the full chat-completions URL is needed, e.g. %s",
                   endpoint.c_str(), full.c_str()));
        return false;
    }
    if (!cfg.model[0]) {
        status(trf("status.no_model", "endpoint (%s) needs a model: set model in the configuration or pass --model NAME",
                   endpoint.c_str()));
        return false;
    }
    // The built-in key variable may stay unset, for endpoints without keys;
    // one that was asked for must hold the key.
    const Origin key_origin = origin("api_key_env", o.api_key_env.has_value(), "--api-key-env");
    const char *key = cfg.api_key_env[0] ? std::getenv(cfg.api_key_env) : nullptr;
    if (!key_origin.is_default && cfg.api_key_env[0] && (!key || !*key)) {
        status(trf("status.key_unset", "api_key_env (%s) names %s, which is not set in the environment",
                   key_origin.where.c_str(), cfg.api_key_env));
        return false;
    }
    return true;
}

} // namespace front
