// The settings a run needs, checked before anything is sent: a mistake
// costs one line naming the setting and where its value came from, instead
// of a request that can only fail.
#pragma once

#include <string>

#include "options.hpp"
#include "tarnwick.h"

namespace front {

// Where a setting came from: "--model", "FILE:LINE" (the last line of the
// configuration file or its drop-ins that sets key), or the built-in
// default. config_path is the file that was read, empty when none was.
struct Origin {
    std::string where;
    bool is_default = false;
};
Origin setting_origin(const std::string &config_path, const char *key, bool from_flag, const char *flag);

// False after one status line when the endpoint, model, key variable, theme
// or -p task cannot work.
bool check_settings(const Options &options, const tw_config &cfg, const std::string &config_path);

} // namespace front
