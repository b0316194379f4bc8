// The exported MCP client: servers start on threads of their own so the
// prompt never waits for them, and their tools join the registry as they
// become ready.
#include "mcpclient/client.hpp"

#include <chrono>
#include <cstring>

#include "mcpclient/tool_name.hpp"
#include "platform/boundary.hpp"
#include "platform/json_text.hpp"

// The C handle holds the client by value, so deleting it runs ~Client, which stops the servers and
// joins their threads.
struct tw_mcpc {
    tw::mcpc::Client client;
};

namespace tw::mcpc {
namespace {

// read_only is tested first and wins: a tool marked both read_only and destructive gets 0. One
// marked neither counts as mutating.
int flags_of(const RemoteTool &t) {
    if (t.read_only) return 0;
    return t.destructive ? TW_TOOL_DESTRUCTIVE : TW_TOOL_MUTATE;
}

// The handler shared by every remote tool; user_data tells it which one. It returns 0 even on
// failure, as errors reach the caller as text in out.
int call_tool(const char *arguments, tw_buf *out, void *user_data) {
    auto *entry = static_cast<ToolEntry *>(user_data);
    entry->client->calls++;
    std::string args = arguments ? arguments : "";
    // Blank arguments count as an empty object: " \n" becomes "{}", while "[]" stays as it is and
    // gets the error below.
    if (args.find_first_not_of(" \t\r\n") == std::string::npos) args = "{}";
    JsonTree parsed(mcp_parse(args.c_str()));
    std::string observation;
    if (!parsed || parsed->kind != MCP_OBJECT) {
        observation = "error: the arguments are not a JSON object";
    } else {
        Client *client = entry->client;
        entry->server->call(entry->remote, json_text(parsed.get()),
                            [client] {
                                // The pointer is loaded anew at each check, so a flag installed or
                                // removed during the call takes effect. Without a flag the call is
                                // not cancelled from here.
                                int *flag = client->cancel.load();
                                return flag && *flag;
                            },
                            observation);
    }
    append(out, observation);
    return 0;
}

std::string first_line(const std::string &text) { return text.substr(0, text.find('\n')); }

} // namespace

// Every server is told to stop before the first join. The joins must finish before the members go,
// because each thread works on a raw Server pointer.
Client::~Client() {
    for (auto &s : servers) s->stop();
    for (auto &t : starters) t.join();
}

void Client::start(const std::string &log_dir) {
    started = true;
    // Servers are built in the order of setups, so servers[i] belongs to setups[i];
    // tw_mcpc_describe relies on that.
    for (const auto &setup : setups) servers.push_back(std::make_unique<Server>(setup, log_dir, limits));
    for (auto &s : servers) starters.emplace_back([server = s.get()] { server->start(); });
}

// May be called again as more servers become ready: tools already in entries are skipped, and the
// result counts only the new ones.
int Client::register_tools(tw_registry *registry) {
    int added = 0;
    for (auto &s : servers) {
        s->refresh();
        // The state is tested first, so take_tools_changed is not called on a server that is not
        // ready.
        if (s->state() != State::Ready || !s->take_tools_changed()) continue;
        for (const RemoteTool &t : s->tools()) {
            bool known = false;
            for (const auto &e : entries) known = known || (e.server == s.get() && e.remote == t.name);
            if (known) continue;
            std::string name = tool_name(s->setup().name, t.name, [&](const std::string &n) {
                return tw_registry_find(registry, n.c_str()) != nullptr;
            });
            // call_tool gets this entry's address back as user_data, so entries must keep its
            // elements in place while it grows.
            ToolEntry &e = entries.emplace_back(ToolEntry{this, s.get(), t.name, name, t.description, t.schema});
            tw_tool tool{e.name.c_str(), e.description.c_str(), e.schema.c_str(), flags_of(t), call_tool, &e};
            if (tw_registry_add(registry, tool) != 0) {
                // Without this a later call would take the refused tool for a known one. Tools
                // added before it stay registered despite the -1.
                entries.pop_back();
                return -1;
            }
            ++added;
        }
    }
    return added;
}

} // namespace tw::mcpc

using tw::mcpc::State;

extern "C" {

TW_API tw_mcpc *tw_mcpc_new(void) noexcept {
    return tw::guarded(static_cast<tw_mcpc *>(nullptr), [] { return new tw_mcpc(); });
}

// Registered tools carry pointers into the client, so none may be called after this.
TW_API void tw_mcpc_free(tw_mcpc *mcpc) noexcept { delete mcpc; }

TW_API int tw_mcpc_load(tw_mcpc *mcpc, const char *path, int optional, tw_buf *err) noexcept {
    return tw::guarded(-1, err, "mcp: out of memory", [&] {
        if (!mcpc || !path) return tw::fail(err, "mcp: no client or no path");
        // A setup added after the start would have no server at its index.
        if (mcpc->client.started) return tw::fail(err, "mcp: %s: the servers have already started", path);
        return tw::mcpc::load_servers(path, optional != 0, mcpc->client.setups, err);
    });
}

TW_API size_t tw_mcpc_count(const tw_mcpc *mcpc) noexcept { return mcpc ? mcpc->client.setups.size() : 0; }

// A repeated call starts nothing and just returns the number of servers.
TW_API int tw_mcpc_start(tw_mcpc *mcpc) noexcept {
    return tw::guarded(-1, [&] {
        if (!mcpc) return -1;
        if (!mcpc->client.started) {
            const char *dir = tw_log_dir();
            mcpc->client.start(dir ? dir : "");
        }
        return static_cast<int>(mcpc->client.servers.size());
    });
}

// Returns how many servers are still starting. A negative ms waits without limit and 0 checks
// once; with 25 the checks fall at about 0, 10, 20 and 30 ms, so the wait can overrun by one
// sleep.
TW_API size_t tw_mcpc_wait(tw_mcpc *mcpc, long ms) noexcept {
    if (!mcpc) return 0;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        std::size_t starting = 0;
        for (auto &s : mcpc->client.servers) starting += s->state() == State::Starting;
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (starting == 0 || (ms >= 0 && waited.count() >= ms)) return starting;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TW_API int tw_mcpc_register(tw_mcpc *mcpc, tw_registry *registry) noexcept {
    return tw::guarded(-1, [&] { return mcpc && registry ? mcpc->client.register_tools(registry) : -1; });
}

TW_API int tw_mcpc_describe(tw_mcpc *mcpc, int with_tools, tw_buf *out) noexcept {
    return tw::guarded(-1, [&] {
        if (!mcpc || !out) return -1;
        auto &c = mcpc->client;
        for (std::size_t i = 0; i < c.setups.size(); ++i) {
            const std::string &name = c.setups[i].name;
            // Before the start servers is empty, so s is null and the setup is listed as not
            // started.
            tw::mcpc::Server *s = i < c.servers.size() ? c.servers[i].get() : nullptr;
            State state = s ? s->state() : State::Starting;
            if (!s) tw::appendf(out, "%s: not started\n", name.c_str());
            else if (state == State::Starting) tw::appendf(out, "%s: starting\n", name.c_str());
            else if (state == State::Failed) tw::appendf(out, "%s: failed: %s\n", name.c_str(), s->reason().c_str());
            else tw::appendf(out, "%s: ready, %zu tools\n", name.c_str(), s->tools().size());
            if (!with_tools || !s || state != State::Ready) continue;
            for (const auto &t : s->tools()) {
                // A registered tool is shown under its registry name, others under the name their
                // server gave.
                std::string shown = t.name;
                for (const auto &e : c.entries)
                    if (e.server == s && e.remote == t.name) shown = e.name;
                std::string about = tw::mcpc::first_line(t.description);
                tw::appendf(out, "  %s%s%s\n", shown.c_str(), about.empty() ? "" : "  ", about.c_str());
            }
        }
        return static_cast<int>(c.setups.size());
    });
}

// Calls refused for bad arguments count too, as call_tool increments before parsing.
TW_API size_t tw_mcpc_calls(const tw_mcpc *mcpc) noexcept { return mcpc ? mcpc->client.calls.load() : 0; }

// Only the pointer is kept, so the int must outlive its use here or be replaced by passing null.
TW_API void tw_mcpc_set_cancel(tw_mcpc *mcpc, int *flag) noexcept {
    if (mcpc) mcpc->client.cancel = flag;
}

} // extern "C"
