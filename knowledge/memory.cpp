// The memory tools: memory_add stores one fact about the user in a remote
// memory service, memory_search asks it for matching facts. Each request is
// one curl POST; the service key only ever reaches curl's environment.
#include "knowledge/memory.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "core/secrets.hpp"
#include "knowledge/tool_args.hpp"
#include "platform/curl.hpp"
#include "core/buf.hpp"
#include "platform/boundary.hpp"
#include "platform/fail.hpp"
#include "platform/field.hpp"
#include "platform/owned_buf.hpp"
#include "platform/run.hpp"

namespace tw {

namespace {

const tw_config *memory_config = nullptr;
char cached_user[64];

// The text escaped for the inside of a JSON string.
std::string escaped(const std::string &text) {
    OwnedBuf buf;
    append_json(buf.get(), text);
    return std::string(buf.view());
}

// One POST of body to url through curl; the response body in response.
// 0, or -1 with the reason in err.
int post(const std::string &url, const std::string &body, std::string &response, tw_buf *err,
          const MemoryLimits &limits) {
    CurlTransfer transfer;
    transfer.seconds = limits.curl_seconds;
    transfer.body = body;
    transfer.url = url;
    SpawnOptions options = curl_options(transfer);
    const char *key_env = memory_config->memory_key_env;
    if (key_env[0]) {
        if (const char *key = std::getenv(key_env)) options.extra_env.push_back(std::string("TARNWICK_MEM_KEY=") + key);
    }
    RunLimits run_limits;
    run_limits.silence_ms = limits.silence_ms;
    RunResult r = run_to_end(options, run_limits, [&](std::string_view piece) {
        response.append(piece);
        return true;
    });
    if (r.runner_failed()) return fail(err, "memory: %s", r.runner_error().c_str());
    if (r.exit_code() != 0) return fail(err, "memory: curl failed");
    return 0;
}

bool configured() { return memory_config && memory_config->memory_url[0]; }

// The request of one tool: endpoint path and body, from its one argument.
int run_tool(MemoryTool tool, const char *arguments, tw_buf *out, const MemoryLimits &limits) {
    if (!configured()) {
        append(out, "error: no memory configured (memory_url in the config)\n");
        return 0;
    }
    const bool add = tool == MemoryTool::Add;
    const std::string value = json_string_arg(arguments, add ? "text" : "query");
    if (value.empty()) {
        append(out, add ? "error: 'text' is required\n" : "error: 'query' is required\n");
        return 0;
    }

    const std::string user = escaped(tw_memory_user());
    const std::string base = memory_config->memory_url;
    const std::string url = base + (add ? "/v1/memories/" : "/v1/memories/search/");
    const std::string body =
        add ? "{\"messages\":[{\"role\":\"user\",\"content\":\"" + escaped(value) + "\"}],\"user_id\":\"" + user + "\"}"
            : "{\"query\":\"" + escaped(value) + "\",\"user_id\":\"" + user + "\"}";

    OwnedBuf err;
    std::string response;
    if (post(url, body, response, err.get(), limits) != 0) {
        const char *reason = err->len ? err.c_str() : add ? "memory add failed" : "memory search failed";
        appendf(out, "error: %s\n", reason);
    } else if (add) {
        appendf(out, "remembered for '%s'\n", tw_memory_user());
    } else if (response.find("memory") == std::string::npos) {
        append(out, "(nothing remembered)\n");
    } else {
        // The body goes out whole (NUL bytes included), as the service sent it.
        append(out, response);
        append(out, "\n");
    }
    return 0;
}

int memory_search_tool(const char *arguments, tw_buf *out, void *) {
    return memory_tool(MemoryTool::Search, arguments, out, MemoryLimits{});
}

int memory_add_tool(const char *arguments, tw_buf *out, void *) {
    return memory_tool(MemoryTool::Add, arguments, out, MemoryLimits{});
}

} // namespace

int memory_tool(MemoryTool tool, const char *arguments, tw_buf *out, const MemoryLimits &limits) {
    return guarded(-1, [&] { return run_tool(tool, arguments, out, limits) == 0 ? 0 : -1; });
}

std::string memory_user_id() {
    std::string user;
    if (const char *name = std::getenv("USER"); name && *name) {
        user = name;
    } else {
        // getpwuid_r keeps other threads' password lookups intact.
        struct passwd entry, *found = nullptr;
        char storage[4096];
        if (getpwuid_r(getuid(), &entry, storage, sizeof storage, &found) == 0 && found && found->pw_name &&
            found->pw_name[0])
            user = found->pw_name;
        else
            user = "uid-" + std::to_string(static_cast<long>(getuid()));
    }
    if (user.size() > sizeof cached_user - 1) user.resize(sizeof cached_user - 1);
    return user;
}

} // namespace tw

extern "C" TW_API const char *tw_memory_user(void) noexcept {
    // An empty result is not kept, so a later call tries again.
    if (!tw::cached_user[0]) tw::guarded_void([] { tw::copy_field(tw::cached_user, tw::memory_user_id()); });
    return tw::cached_user;
}

extern "C" TW_API int tw_memory_register(tw_registry *registry, const tw_config *config) noexcept {
    tw::memory_config = config;
    if (config) tw::guarded_void([&] { tw::remember_config_secrets(*config); });
    tw_tool search_tool = {"memory_search", "Search your own memories (scoped to the user this process runs as).",
                           "{\"type\":\"object\",\"properties\":{\"query\":{\"type\":\"string\"}},\"required\":["
                           "\"query\"]}",
                           0, tw::memory_search_tool, nullptr};
    tw_tool add_tool = {"memory_add", "Remember one fact for this user.",
                        "{\"type\":\"object\",\"properties\":{\"text\":{\"type\":\"string\"}},\"required\":[\"text\"]}",
                        TW_TOOL_MUTATE, tw::memory_add_tool, nullptr};
    if (tw_registry_add(registry, search_tool) != 0) return -1;
    return tw_registry_add(registry, add_tool);
}
