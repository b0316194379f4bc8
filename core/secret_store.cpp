// Recognising the files that usually hold credentials by their names.
#include "core/secret_store.hpp"

#include <fnmatch.h>
#include <mutex>
#include <vector>

#include "libmcp.h"
#include "platform/json.hpp"

namespace tw {
namespace {

// Judges from a file's name whether a read, write or edit call would touch a likely credential
// file. path_of takes the path out of the arguments, its last component is matched against a fixed
// table, and a hit can still be cancelled by an allowed pattern. allow_secret_files adds to that
// list, which lasts for the whole process and is shared between threads under one mutex.
struct Store {
    const char *pattern; // matched against the file's name
    // Ends the sentence shown to the caller, after the path and a colon.
    const char *why;
};

const Store stores[] = {
    {".env", "environment files hold API keys and passwords"},
    {".env.*", "environment files hold API keys and passwords"},
    {"*.pem", "it may hold a private key"},
    {"*.key", "it may hold a private key"},
    {"*.p12", "it may hold a private key"},
    {"*.pfx", "it may hold a private key"},
    {"id_rsa", "it is an SSH private key"},
    {"id_dsa", "it is an SSH private key"},
    {"id_ecdsa", "it is an SSH private key"},
    {"id_ed25519", "it is an SSH private key"},
    {"id_ecdsa_sk", "it is an SSH private key"},
    {"id_ed25519_sk", "it is an SSH private key"},
    {".netrc", "it holds login passwords"},
    {".npmrc", "it may hold a registry token"},
    {".pypirc", "it may hold a registry password"},
    {".git-credentials", "it holds login passwords"},
    {".pgpass", "it holds database passwords"},
};

std::mutex allowed_mutex;

// Hands out the shared list itself, so callers hold allowed_mutex for as long as they use it.
std::vector<std::string> &allowed() {
    static std::vector<std::string> patterns;
    return patterns;
}

bool matches(const std::string &pattern, const std::string &text) {
    return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

// The "path" argument, or the whole text when it is not a JSON object (as
// the file tools read their arguments).
std::string path_of(const char *arguments) {
    if (!arguments || !*arguments) return "";
    if (arguments[0] != '{') return arguments;
    JsonTree root(mcp_parse(arguments));
    // Text that opens with a brace but does not parse is taken as a plain path.
    if (!root) return arguments;
    const char *path = mcp_arg_string(root.get(), "path");
    return path ? path : "";
}

} // namespace

std::optional<std::string> secret_store_reason(std::string_view tool, const char *arguments) {
    if (tool != "read" && tool != "write" && tool != "edit") return std::nullopt;
    std::string path = path_of(arguments);
    // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is the name. A
    // path ending in a slash gives an empty name and no reason.
    std::string name = path.substr(path.rfind('/') + 1);
    if (name.empty()) return std::nullopt;
    for (const Store &s : stores) {
        if (!matches(s.pattern, name)) continue;
        std::lock_guard<std::mutex> lock(allowed_mutex);
        for (const std::string &pattern : allowed())
            if (matches(pattern, name) || matches(pattern, path)) return std::nullopt;
        return path + " looks like a secret store: " + s.why;
    }
    return std::nullopt;
}

void allow_secret_files(std::string_view patterns) {
    std::lock_guard<std::mutex> lock(allowed_mutex);
    while (!patterns.empty()) {
        std::size_t comma = patterns.find(',');
        std::string_view one = patterns.substr(0, comma);
        while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
        while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
        // Blank entries are skipped, as an empty pattern names no file: ".env, ,*.pem" adds two
        // patterns.
        if (!one.empty()) allowed().emplace_back(one);
        patterns = comma == std::string_view::npos ? "" : patterns.substr(comma + 1);
    }
}

} // namespace tw
