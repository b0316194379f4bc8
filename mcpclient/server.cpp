// The client's side of an MCP conversation with one server: initialize,
// tools/list page by page, tools/call, and what the server sends unasked.
#include "mcpclient/server.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "mcpclient/render.hpp"
#include "platform/json_text.hpp"

namespace tw::mcpc {

// Entry 0 is the version initialize offers; the server may answer with any entry, and connect
// fails on anything else.
const char *const kProtocolVersions[3] = {"2025-06-18", "2025-03-26", "2024-11-05"};

namespace {

// Reaching the limit is not an error: list_tools keeps the tools gathered so far.
const int kMostPages = 1000; // a server handing out cursors forever is cut off here

std::string request_text(std::int64_t id, const std::string &method, const std::string &params) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":" + json_string(method.c_str()) +
           ",\"params\":" + params + "}";
}

std::string not_running(const ServerSetup &setup) { return "error: MCP server " + setup.name + " is not running"; }

} // namespace

Server::Server(ServerSetup setup, std::string log_dir, Limits limits)
    : setup_(std::move(setup)), log_dir_(std::move(log_dir)), limits_(limits) {}

Server::~Server() { stop(); }

// start and call hold the mutex through their exchanges, so this and the getters below wait until
// a running one ends.
State Server::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::string Server::reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
}

std::vector<RemoteTool> Server::tools() const {
    std::lock_guard lock(mutex_);
    return tools_;
}

bool Server::take_tools_changed() {
    std::lock_guard lock(mutex_);
    return std::exchange(tools_changed_, false);
}

void Server::start() {
    std::lock_guard lock(mutex_);
    std::string error;
    if (connect(error)) {
        state_ = State::Ready;
    } else {
        state_ = State::Failed;
        reason_ = error;
        if (link_) link_->close();
    }
}

// The try-lock skips the look while a start or a call is under way, instead of waiting for it;
// call fetches a stale list itself.
void Server::refresh() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock || state_ != State::Ready || !link_ || !link_->alive()) return;
    link_->poll();
    std::string error;
    // A failed listing leaves the old tools in place, and clearing the flag means no retry until
    // the server announces another change.
    if (list_stale_ && !list_tools(error)) list_stale_ = false;
}

void Server::stop() {
    // Set before taking the mutex: a running exchange holds that mutex and checks this flag
    // through its deadline, so in the other order stop would wait for the exchange to end by
    // itself.
    stopping_ = true;
    std::lock_guard lock(mutex_);
    if (link_) link_->close();
}

// Builds a new link and runs the whole handshake on it, ending with the tool list. The mutex must
// be held, and on failure the caller sets state_ and reason_ and closes the link, as start and
// call do. start_ms limits each exchange, not the handshake as a whole.
bool Server::connect(std::string &error) {
    std::string file_name = setup_.name;
    std::replace(file_name.begin(), file_name.end(), '/', '_'); // a name is any JSON key
    std::string stderr_path = log_dir_.empty() ? "" : log_dir_ + "/mcp-" + file_name + ".log";
    link_ = setup_.http ? http_link(setup_) : stdio_link(setup_, stderr_path, limits_.grace_ms);
    // Set before the first request, since messages can arrive ahead of the initialize reply.
    link_->on_other = [this](const mcp_json *m) { on_message(m); };
    if (!link_->open(error)) return false;
    JsonTree reply;
    std::string params = std::string("{\"protocolVersion\":\"") + kProtocolVersions[0] +
                         "\",\"capabilities\":{},\"clientInfo\":{\"name\":\"tarnwick\",\"version\":\"" +
                         TW_VERSION_TEXT + "\"}}";
    if (!exchange("initialize", params, {limits_.start_ms, [this] { return stopping_.load(); }}, reply, error)) return false;
    const char *version = mcp_arg_string(mcp_arg(reply.get(), "result"), "protocolVersion");
    bool known = false;
    for (const char *v : kProtocolVersions) known = known || (version && std::strcmp(v, version) == 0);
    if (!known) {
        error = std::string("unsupported protocol version ") + (version ? version : "(none)");
        return false;
    }
    // Comes before the notification so that an HTTP link already sends the version header with it.
    link_->agreed_version(version);
    if (!link_->notify("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}")) {
        error = "closed the connection after initialize";
        return false;
    }
    return list_tools(error);
}

// Follows nextCursor page by page into found. tools_ is replaced only after the last page, so a
// failure midway keeps the former list.
bool Server::list_tools(std::string &error) {
    std::vector<RemoteTool> found;
    std::string cursor;
    for (int page = 0; page < kMostPages; ++page) {
        JsonTree reply;
        std::string params = cursor.empty() ? "{}" : "{\"cursor\":" + json_string(cursor.c_str()) + "}";
        if (!exchange("tools/list", params, {limits_.start_ms, [this] { return stopping_.load(); }}, reply, error)) return false;
        const mcp_json *result = mcp_arg(reply.get(), "result");
        const mcp_json *list = mcp_arg(result, "tools");
        for (std::size_t i = 0; i < mcp_array_len(list); ++i) {
            const mcp_json *t = mcp_array_at(list, i);
            const char *name = mcp_arg_string(t, "name");
            if (!name || !*name) continue;
            const char *description = mcp_arg_string(t, "description");
            const mcp_json *schema = mcp_arg(t, "inputSchema");
            const mcp_json *hints = mcp_arg(t, "annotations");
            // A missing schema becomes one that accepts any object, and a hint counts only when it
            // is explicitly true.
            found.push_back({name, description ? description : "",
                             schema && schema->kind == MCP_OBJECT ? json_text(schema) : "{\"type\":\"object\"}",
                             mcp_arg_bool(hints, "readOnlyHint", 0) == 1,
                             mcp_arg_bool(hints, "destructiveHint", 0) == 1});
        }
        const char *next = mcp_arg_string(result, "nextCursor");
        if (!next || !*next) break;
        cursor = next;
    }
    tools_ = std::move(found);
    tools_changed_ = true;
    list_stale_ = false;
    return true;
}

// Sends one request under a fresh id and turns each bad outcome into false plus a text in error.
// how tells them apart: an error reply from the server also returns false, but leaves *how at
// Reply.
bool Server::exchange(const std::string &method, const std::string &params, const Deadline &deadline,
                      JsonTree &reply, std::string &error, Wait *how) {
    std::int64_t id = next_id_++;
    Wait w = link_->request(request_text(id, method, params), id, deadline, reply, error);
    if (how) *how = w;
    // The server may still be working on the request, so it is told to drop that id. The result of
    // notify is ignored because the exchange has failed either way.
    if (w == Wait::Timeout || w == Wait::Cancelled) {
        link_->notify("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":" +
                      std::to_string(id) + ",\"reason\":\"" + (w == Wait::Timeout ? "timed out" : "cancelled by the user") +
                      "\"}}");
        error = w == Wait::Timeout ? "did not answer " + method + " within " + std::to_string(deadline.ms) + " ms"
                                   : "cancelled";
        return false;
    }
    if (w != Wait::Reply) {
        error = (w == Wait::Closed ? "" : "unreadable reply: ") + error;
        return false;
    }
    if (const mcp_json *e = mcp_arg(reply.get(), "error")) {
        const char *message = mcp_arg_string(e, "message");
        error = std::string(message ? message : "error reply") + " (" + method + ")";
        return false;
    }
    return true;
}

// Runs inside the link's request or poll, with the mutex already held, so it must not lock again.
// A changed list is only marked here, as another request may be waiting for its reply; refresh or
// call fetches it later.
void Server::on_message(const mcp_json *message) {
    const char *method = mcp_arg_string(message, "method");
    if (!method) return;
    if (std::strcmp(method, "notifications/tools/list_changed") == 0) list_stale_ = true;
    const mcp_json *id = mcp_arg(message, "id");
    // A message without an id is a notification and gets no reply. An id is echoed as JSON, so a
    // string id keeps its quotes.
    if (!id) return;
    // The server's own request: ping is answered, anything else refused.
    std::string reply = "{\"jsonrpc\":\"2.0\",\"id\":" + json_text(id) +
                        (std::strcmp(method, "ping") == 0 ? ",\"result\":{}}"
                                                          : ",\"error\":{\"code\":-32601,\"message\":\"not supported\"}}");
    link_->notify(reply);
}

// The mutex is held to the end, so calls to one server run one after another. Failures are
// appended to out as text beginning with "error: ". arguments goes into the request unquoted and
// must already be valid JSON.
void Server::call(const std::string &tool, const std::string &arguments, const std::function<bool()> &cancelled,
                  std::string &out) {
    std::lock_guard lock(mutex_);
    std::string error;
    if (!link_ || !link_->alive()) {
        // Only a server that had reached Ready is restarted, and restarted_ stays set after a
        // successful restart, so a second loss is final.
        if (restarted_ || state_ != State::Ready) {
            out += not_running(setup_);
            return;
        }
        // One restart: a server that crashed once may have hit a passing
        // fault; one that keeps dying would only slow every call down.
        restarted_ = true;
        if (!connect(error)) {
            state_ = State::Failed;
            reason_ = error;
            link_->close();
            out += not_running(setup_);
            return;
        }
    }
    // A failed relisting does not stop the call, which goes ahead with the old list in place.
    if (list_stale_ && !list_tools(error)) list_stale_ = false;
    JsonTree reply;
    Wait how = Wait::Reply;
    std::string params = "{\"name\":" + json_string(tool.c_str()) + ",\"arguments\":" + arguments + "}";
    // stopping_ is watched too, so stop() need not wait out call_ms. cancelled is tested before
    // use because calling an empty std::function throws.
    auto stop = [this, &cancelled] { return stopping_.load() || (cancelled && cancelled()); };
    if (!exchange("tools/call", params, {limits_.call_ms, stop}, reply, error, &how)) {
        out += "error: MCP server " + setup_.name + (how == Wait::Closed ? " ended during the call: " : ": ") + error;
        if (how == Wait::Closed) link_->close();
        return;
    }
    render_result(mcp_arg(reply.get(), "result"), out);
}

} // namespace tw::mcpc
