// Choosing and starting the MCP servers of a run. A project's .mcp.json can
// start programs, so it is used only once the user has approved that very
// file (its path and a hash of its contents, kept under the sessions dir).
#include "exit_codes.hpp"
#include "mcp_servers.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include <unistd.h>

#include "platform/owned_buf.hpp"
#include "sha256.hpp"
#include "platform/visible.hpp"
#include "startup.hpp"
#include "translate.hpp"

namespace front {
namespace {

const long kStartLimitMs = 30000;

std::string home_file(const char *name) {
    const char *home = std::getenv("HOME");
    return home && *home ? std::string(home) + "/.tarnwick/" + name : "";
}

// The SHA-256 of the file's bytes: "" when it cannot be read.
std::string content_hash(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    return sha256_hex(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

bool approved(const std::string &session_dir, const std::string &path, const std::string &hash) {
    std::ifstream in(session_dir + "/mcp-approved");
    std::string line, wanted = hash + " " + path;
    while (std::getline(in, line))
        if (line == wanted) return true;
    return false;
}

// Asks at the terminal whether the project's servers may start, and
// remembers a yes. False without a terminal or without a sessions dir.
bool ask_approval(const std::string &session_dir, const std::string &path, const std::string &hash) {
    if (session_dir.empty() || !::isatty(STDIN_FILENO) || !::isatty(STDERR_FILENO)) return false;
    std::fprintf(stderr, "%s ", tw::visible(trf("mcp.approve", "tarnwick: start the MCP servers that %s declares? [y/N]",
                                                 path.c_str()), tw::LineFeeds::Show).c_str());
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer) || std::string("yYjJ").find(answer.substr(0, 1)) == std::string::npos || answer.empty()) return false;
    std::ofstream out(session_dir + "/mcp-approved", std::ios::app);
    out << hash << ' ' << path << '\n';
    return true;
}

std::string project_file() {
    std::ifstream probe(".mcp.json");
    if (!probe) return "";
    char cwd[4096];
    return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/.mcp.json" : "";
}

} // namespace

tw_mcpc *open_mcp(const Options &options, const std::string &session_dir, bool &ok) {
    ok = true;
    if (options.no_mcp) return nullptr;
    tw_mcpc *mcpc = tw_mcpc_new();
    if (!mcpc) return nullptr;
    Buf err;
    // --no-config leaves out the files found by place, as it does the
    // configuration file: a delegate (always started so) uses only the
    // servers its command line names.
    std::string user = options.no_config ? "" : home_file("mcp.json");
    bool loaded = user.empty() || tw_mcpc_load(mcpc, user.c_str(), 1, err.get()) == 0;
    for (const auto &file : options.mcp_configs) loaded = loaded && tw_mcpc_load(mcpc, file.c_str(), 0, err.get()) == 0;
    std::string project = options.no_config ? "" : project_file();
    if (loaded && !project.empty()) {
        std::string hash = content_hash(project);
        bool asking = !options.prompt && !options.list_mcp;
        if (!session_dir.empty() && (approved(session_dir, project, hash) || (asking && ask_approval(session_dir, project, hash))))
            loaded = tw_mcpc_load(mcpc, project.c_str(), 0, err.get()) == 0;
        else
            status(trf("status.mcp_unapproved",
                       "the MCP servers of %s are not started: approve the file by adding the line \"%s %s\" to %s",
                       project.c_str(), hash.c_str(), project.c_str(),
                       ((session_dir.empty() ? std::string("~/.tarnwick") : session_dir) + "/mcp-approved").c_str()));
    }
    if (!loaded) {
        status(std::string(err.view()));
        tw_mcpc_free(mcpc);
        ok = false;
        return nullptr;
    }
    if (tw_mcpc_count(mcpc) == 0 || tw_mcpc_start(mcpc) < 0) {
        tw_mcpc_free(mcpc);
        return nullptr;
    }
    return mcpc;
}

void take_mcp_tools(tw_mcpc *mcpc, tw_registry *registry, bool wait) {
    if (!mcpc) return;
    if (size_t slow = wait ? tw_mcpc_wait(mcpc, kStartLimitMs) : 0)
        status(trf("status.mcp_slow", "%zu MCP servers did not start within 30 s; going on without them", slow));
    if (tw_mcpc_register(mcpc, registry) < 0) status(tr("status.out_of_memory", "out of memory"));
}

int list_mcp(const Options &options) {
    auto cfg = std::make_unique<tw_config>();
    if (!read_config(options, *cfg)) return kExitUsage;
    bool ok = true;
    tw_mcpc *mcpc = open_mcp(options, sessions_dir(*cfg), ok);
    if (!ok) return 1;
    if (!mcpc) {
        std::printf("%s\n", tr("mcp.none", "no MCP servers configured"));
        return 0;
    }
    tw_registry registry{};
    take_mcp_tools(mcpc, &registry, true);
    Buf out;
    tw_mcpc_describe(mcpc, 1, out.get());
    std::fputs(tw::visible(out.view(), tw::LineFeeds::Keep).c_str(), stdout);
    tw_mcpc_free(mcpc);
    tw_registry_free(&registry);
    return 0;
}

} // namespace front
