// tarnwick's own plugins, installed beside the executable in plugins/NAME/
// NAME.so: a transport chosen by name is loaded from there when no plugin
// given in the configuration or on the command line provides it.
#pragma once

#include <string>

#include "tarnwick.h"

namespace front {

// "<folder of the executable>/plugins".
std::string own_plugin_dir();

// The transport called name, loading the own plugin of that name first when
// the host has none yet; NULL when there is none. A plugin that is there but
// fails to load is reported in a status line.
const tw_transport *own_transport(tw_host *host, const char *name);

} // namespace front
