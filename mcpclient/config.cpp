// Reading mcp.json files: the ecosystem's "mcpServers" shape, checked field
// by field so that a typo is reported instead of silently starting nothing.
#include "mcpclient/config.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/secrets.hpp"
#include "platform/fail.hpp"
#include "platform/json.hpp"

namespace tw::mcpc {
namespace {

// Explicit ranges keep the locale from widening what counts as a variable name. A leading digit
// passes too.
bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// One server's fields, failing with the file and server named.
class ServerReader {
  public:
    ServerReader(std::string_view file, const char *name, tw_buf *err) : file_(file), name_(name), err_(err) {}

    // Stops at the first bad field, so setup may be half filled on failure; read_servers then
    // drops it. How the fields fit together is checked after the loop, because type, url and
    // command can come in any order.
    int read(const mcp_json *v, ServerSetup &setup) {
        if (v->kind != MCP_OBJECT) return bad("not an object");
        setup.name = name_;
        setup.file = std::string(file_);
        std::string type;
        for (std::size_t i = 0; i < v->count; ++i) {
            std::string_view key = v->keys[i];
            const mcp_json *value = v->elements[i];
            int rc = key == "type"      ? text(key, value, type)
                     : key == "command" ? text(key, value, setup.command)
                     : key == "cwd"     ? text(key, value, setup.cwd)
                     : key == "url"     ? text(key, value, setup.url)
                     : key == "args"    ? list(key, value, setup.args)
                     : key == "env"     ? pairs(key, value, "=", setup.env)
                     : key == "headers" ? pairs(key, value, ": ", setup.headers)
                                        : bad("unknown field \"" + std::string(key) + "\"");
            if (rc != 0) return rc;
        }
        // An omitted or empty type is settled by url: a server with both url and command becomes
        // http, and one with neither becomes stdio and fails below for lack of a command.
        if (type.empty()) type = setup.url.empty() ? "stdio" : "http";
        if (type == "http" || type == "streamable-http" || type == "streamableHttp") {
            setup.http = true;
            if (setup.url.empty()) return bad("type http without a url");
        } else if (type == "stdio") {
            if (setup.command.empty()) return bad(setup.url.empty() ? "neither command nor url" : "type stdio without a command");
        } else {
            return bad("unknown type \"" + type + "\" (known: stdio, http)");
        }
        return 0;
    }

  private:
    int bad(const std::string &what) {
        return fail(err_, "mcp: %.*s: server %s: %s", static_cast<int>(file_.size()), file_.data(), name_, what.c_str());
    }
    int bad_kind(std::string_view key, const char *kind) {
        return bad("field \"" + std::string(key) + "\" is not " + kind);
    }
    int expand(std::string_view key, const char *in, std::string &out) {
        std::string missing;
        if (expand_variables(in, out, missing)) return 0;
        return bad("field \"" + std::string(key) + "\": ${" + missing + "} is not set");
    }
    int text(std::string_view key, const mcp_json *v, std::string &out) {
        if (v->kind != MCP_STRING) return bad_kind(key, "a string");
        return expand(key, v->text, out);
    }
    // Each item is expanded on its own, so a value with blanks in it stays one argument. A bare
    // number such as 8080 is not a string and fails the whole field.
    int list(std::string_view key, const mcp_json *v, std::vector<std::string> &out) {
        if (v->kind != MCP_ARRAY) return bad_kind(key, "an array of strings");
        for (std::size_t i = 0; i < v->count; ++i) {
            std::string item;
            if (int rc = text(key, v->elements[i], item)) return rc;
            out.push_back(std::move(item));
        }
        return 0;
    }
    // join gives the entry its final form: "=" makes "PORT=8080", ": " makes "Accept: text/plain".
    // Only values are expanded; keys stay as written.
    int pairs(std::string_view key, const mcp_json *v, const char *join, std::vector<std::string> &out) {
        if (v->kind != MCP_OBJECT) return bad_kind(key, "an object of strings");
        for (std::size_t i = 0; i < v->count; ++i) {
            std::string value;
            if (int rc = text(key, v->elements[i], value)) return rc;
            // The text before expansion goes along, because the expanded value no longer shows
            // that it came from a variable.
            if (key == "headers") remember_header(v->keys[i], v->elements[i]->text, value);
            out.push_back(std::string(v->keys[i]) + join + value);
        }
        return 0;
    }
    // A header that carries a credential (by its name, or by a variable in
    // its value) must not come back through a tool's output: its value, and
    // the part after an authorization scheme ("Bearer X"), are remembered.
    void remember_header(std::string_view header, std::string_view written, const std::string &value) {
        std::string name;
        // Header names are case-insensitive, so lower case lets one word list match both
        // Authorization and X-API-KEY. The cast matters because tolower is undefined for negative
        // char values.
        for (char c : header) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        bool credential = written.find("${") != std::string_view::npos;
        for (const char *word : {"auth", "key", "token", "secret", "cookie", "password"})
            credential = credential || name.find(word) != std::string::npos;
        if (!credential) return;
        std::string label = "mcp " + std::string(name_) + " " + std::string(header);
        remember_secret(label, value);
        // For "Bearer abc" both the whole value and "abc" are remembered, so the token is also
        // known where it turns up without its scheme.
        if (std::size_t blank = value.find(' '); blank != std::string::npos)
            remember_secret(label, std::string_view(value).substr(blank + 1));
    }

    std::string_view file_;
    const char *name_;
    tw_buf *err_;
};

} // namespace

// One pass from left to right: replaced text is not scanned again, so a ${...} inside a variable's
// value stays as it is. With PORT unset, "${PORT:-8080}" has close at 12, inner "PORT:-8080" and
// dash at 4, which appends "8080" and goes on at 13. On false, out holds only the part built so
// far.
bool expand_variables(std::string_view text, std::string &out, std::string &missing) {
    out.clear();
    for (std::size_t i = 0; i < text.size();) {
        // The first } ends the reference, so a default cannot contain one. With no } at all, inner
        // is empty and the text is kept as written.
        std::size_t close = text.substr(i).starts_with("${") ? text.find('}', i + 2) : std::string_view::npos;
        std::string_view inner = close == std::string_view::npos ? "" : text.substr(i + 2, close - i - 2);
        std::size_t dash = inner.find(":-");
        std::string name(inner.substr(0, dash));
        bool valid = !name.empty();
        for (char c : name) valid = valid && is_name_char(c);
        // Not a reference: one character is copied and the scan moves on by one, so "${a-b}" comes
        // through unchanged and a valid reference further on is still found.
        if (!valid) {
            out += text[i++];
            continue;
        }
        const char *value = std::getenv(name.c_str());
        if (dash != std::string_view::npos) out += value && *value ? std::string_view(value) : inner.substr(dash + 2);
        else if (value) out += value;
        else {
            missing = name;
            return false;
        }
        i = close + 1;
    }
    return true;
}

// Servers gather in found and reach out only after the last one has passed, which is what keeps
// out unchanged on failure. An empty object declares no servers and succeeds.
int read_servers(std::string_view file, const char *text, std::vector<ServerSetup> &out, tw_buf *err) {
    int name_len = static_cast<int>(file.size());
    JsonTree root(mcp_parse(text));
    if (!root || root->kind != MCP_OBJECT) return fail(err, "mcp: %.*s: not a JSON object", name_len, file.data());
    std::vector<ServerSetup> found;
    for (std::size_t i = 0; i < root->count; ++i) {
        if (std::strcmp(root->keys[i], "mcpServers") != 0)
            return fail(err, "mcp: %.*s: unknown field \"%s\"", name_len, file.data(), root->keys[i]);
        const mcp_json *servers = root->elements[i];
        if (servers->kind != MCP_OBJECT) return fail(err, "mcp: %.*s: mcpServers is not an object", name_len, file.data());
        for (std::size_t s = 0; s < servers->count; ++s) {
            if (!*servers->keys[s]) return fail(err, "mcp: %.*s: a server has an empty name", name_len, file.data());
            ServerSetup setup;
            if (ServerReader(file, servers->keys[s], err).read(servers->elements[s], setup) != 0) return -1;
            found.push_back(std::move(setup));
        }
    }
    for (auto &setup : found) {
        // A replaced server loses its old place and goes to the end. The same step settles a name
        // that occurs twice in found: the later one stays.
        std::erase_if(out, [&](const ServerSetup &old) { return old.name == setup.name; });
        out.push_back(std::move(setup));
    }
    return 0;
}

int load_servers(const std::string &path, bool optional, std::vector<ServerSetup> &out, tw_buf *err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Only absence is excused: a file that cannot be opened for lack of permission is an error
        // even when optional.
        if (optional && errno == ENOENT) return 0;
        return fail(err, "mcp: %s: %s", path.c_str(), std::strerror(errno));
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return read_servers(path, text.c_str(), out, err);
}

} // namespace tw::mcpc
