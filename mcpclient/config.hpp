// MCP server declarations: the "mcpServers" files users copy from servers'
// READMEs, read into one record per server with ${VAR} already replaced.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tarnwick.h"

namespace tw::mcpc {

struct ServerSetup {
    std::string name;
    std::string file; // the file that declared it, for messages
    bool http = false;
    // A stdio server.
    std::string command;
    std::vector<std::string> args;
    std::vector<std::string> env; // "NAME=value", set only in the server
    std::string cwd;
    // A streamable HTTP server.
    std::string url;
    std::vector<std::string> headers; // "Name: value"
};

// Reads the servers declared in text (the contents of file) into out; a
// server named like one already there replaces it. -1 with one line in err
// naming the file (and the server, where one is at fault) for text that is
// not JSON, an unknown field, a field of the wrong kind, a server with
// neither command nor url, or a ${VAR} that is not set and has no default;
// out is then unchanged.
int read_servers(std::string_view file, const char *text, std::vector<ServerSetup> &out, tw_buf *err);

// Reads the file at path as read_servers does. A missing file declares no
// servers when optional, else it is an error like the others.
int load_servers(const std::string &path, bool optional, std::vector<ServerSetup> &out, tw_buf *err);

// text with each ${NAME} replaced by the environment's NAME and each
// ${NAME:-default} by NAME when set and not empty, else default. False with
// the NAME in missing when a variable without a default is not set.
bool expand_variables(std::string_view text, std::string &out, std::string &missing);

} // namespace tw::mcpc
