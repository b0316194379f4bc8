// Dispatching the editor's messages, and the worker that runs sessions.
#include "server.hpp"

#include <cstring>
#include <unistd.h>

#include "interrupts.hpp"
#include "platform/json_text.hpp"
#include "prompt_text.hpp"
#include "session_choice.hpp"
#include "session_modes.hpp"
#include "translate.hpp"

#ifndef TW_VERSION
#define TW_VERSION "0"
#endif

namespace front::acp {
namespace {

constexpr int kProtocolVersion = 1;
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

// How the transports begin the reason of a turn the model declined.
constexpr char kRefused[] = "the model refused: ";

std::string member(const mcp_json *value, const char *name) {
    const char *text = mcp_arg_string(value, name);
    return text ? text : "";
}

std::string stop(const char *reason) { return std::string("{\"stopReason\":\"") + reason + "\"}"; }

} // namespace

Server::Server(App &app, ApprovalMode mode, bool instructions)
    : app_(app), start_mode_(mode), instructions_(instructions), worker_([this] { work(); }) {}

Server::~Server() {
    stop_working();
    worker_.join();
}

void Server::run() {
    std::string line;
    while (channel_.read_line(line))
        if (line.find_first_not_of(" \t") != std::string::npos) handle(line);
    stop_working();
}

void Server::stop_working() {
    // The editor is gone: the running turn and the queued ones end at once
    // (as cancelled), sessions still being opened are finished.
    channel_.close();
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
        for (auto &[session, queued] : queued_prompts_)
            if (queued > 0) session->cancel_queued = true;
        if (running_) *cancel_flag() = 1;
    }
    job_posted_.notify_all();
}

void Server::handle(const std::string &line) {
    tw::JsonTree message(mcp_parse(line.c_str()));
    if (!message || message->kind != MCP_OBJECT) {
        channel_.respond_error("null", kParseError, "Parse error");
        return;
    }
    const mcp_json *method = mcp_arg(message.get(), "method");
    const mcp_json *id = mcp_arg(message.get(), "id");
    if (!method) {
        // An answer to this side's request, or nothing anybody asked for.
        if (id && (mcp_arg(message.get(), "result") || mcp_arg(message.get(), "error"))) {
            channel_.deliver(std::move(message));
            return;
        }
        channel_.respond_error(tw::json_text(id), kInvalidRequest, "Invalid Request");
        return;
    }
    const char *name = mcp_json_string(method);
    const mcp_json *params = mcp_arg(message.get(), "params");
    if (!name) {
        channel_.respond_error(tw::json_text(id), kInvalidRequest, "Invalid Request");
    } else if (!id) {
        // Notifications: only session/cancel means something here.
        if (std::strcmp(name, "session/cancel") == 0) cancel(params);
    } else {
        request(name, tw::json_text(id), params);
    }
}

void Server::request(const std::string &method, const std::string &id, const mcp_json *params) {
    if (method == "initialize") return initialize(id, params);
    if (method == "session/new") return new_session(id, params);
    if (method == "session/load") return load_session(id, params);
    if (method == "session/prompt") return prompt(id, params);
    if (method == "session/set_mode") return set_mode(id, params);
    if (method == "authenticate") return channel_.respond(id, "{}");
    channel_.respond_error(id, kMethodNotFound, "Method not found: " + method);
}

void Server::initialize(const std::string &id, const mcp_json *params) {
    const mcp_json *fs = mcp_arg(mcp_arg(params, "clientCapabilities"), "fs");
    const bool reads = mcp_arg_bool(fs, "readTextFile", 0) == 1;
    const bool writes = mcp_arg_bool(fs, "writeTextFile", 0) == 1;
    // The tools are swapped on the worker, where no turn uses them then.
    if (reads || writes)
        post([this, reads, writes] {
            files_.offer(reads, writes);
            files_.install(app_.registry);
        });
    // One version is spoken; a client asking for another is told this one
    // and decides whether to go on.
    channel_.respond(id, "{\"protocolVersion\":" + std::to_string(kProtocolVersion) +
                             ",\"agentCapabilities\":{\"loadSession\":true,\"promptCapabilities\":{\"image\":false,"
                             "\"audio\":false,\"embeddedContext\":true},\"mcpCapabilities\":{\"http\":true,\"sse\":"
                             "false}},\"agentInfo\":{\"name\":\"tarnwick\",\"title\":\"tarnwick\",\"version\":" +
                             tw::json_string(TW_VERSION) + "},\"authMethods\":[]}");
}

void Server::new_session(const std::string &id, const mcp_json *params) {
    std::string cwd = member(params, "cwd");
    std::string servers = tw::json_text(mcp_arg(params, "mcpServers"));
    post([this, id, cwd, servers] {
        Session *session = open(id, next_session_id(), cwd, servers);
        if (!session) return;
        channel_.respond(id, "{\"sessionId\":" + tw::json_string(session->id().c_str()) +
                                 ",\"modes\":" + modes_json(session->permissions().mode()) + "}");
    });
}

void Server::load_session(const std::string &id, const mcp_json *params) {
    std::string sid = member(params, "sessionId"), cwd = member(params, "cwd");
    std::string servers = tw::json_text(mcp_arg(params, "mcpServers"));
    if (!valid_session_id(sid) || app_.session_dir.empty() || !session_exists(app_.session_dir, sid)) {
        channel_.respond_error(id, kInvalidParams, "no session '" + sid + "'");
        return;
    }
    post([this, id, sid, cwd, servers] {
        Session *session = open(id, sid, cwd, servers);
        if (!session) return;
        tw_session_load(session->agent().session, &session->conv(), nullptr);
        // The history as the editor would have seen it live.
        const tw_conv &conv = session->conv();
        for (size_t i = 1; i < conv.count; ++i) {
            const char *role = conv.messages[i].role;
            const char *kind = std::strcmp(role, "user") == 0 ? "user_message_chunk" : "agent_message_chunk";
            session->updates().update(std::string("\"sessionUpdate\":\"") + kind +
                                      "\",\"content\":{\"type\":\"text\",\"text\":" +
                                      tw::json_string(conv.messages[i].content) + "}");
        }
        status(continuing_text(sid, conv.count - 1));
        channel_.respond(id, "{\"modes\":" + modes_json(session->permissions().mode()) + "}");
    });
}

Session *Server::open(const std::string &id, const std::string &sid, const std::string &cwd,
                      const std::string &mcp_servers) {
    if (cwd.empty() || cwd[0] != '/' || ::chdir(cwd.c_str()) != 0) {
        channel_.respond_error(id, kInvalidParams, "cwd: '" + cwd + "' is not an absolute path to a folder");
        return nullptr;
    }
    Session *session = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (sessions_.count(sid)) {
            channel_.respond_error(id, kInvalidParams, "session '" + sid + "' is open already");
            return nullptr;
        }
        session = (sessions_[sid] = std::make_unique<Session>(app_, channel_, files_, sid, cwd, start_mode_,
                                                                        instructions_)).get();
    }
    tw::JsonTree servers(mcp_parse(mcp_servers.c_str()));
    editor_mcp_.start(servers.get(), app_.registry, cancel_flag());
    return session;
}

std::string Server::next_session_id() {
    // The transcript start-up opened is the first session's, so that an
    // editor's run leaves no empty one behind; not one --continue or
    // --resume chose, which holds another conversation.
    size_t records = 0;
    if (!app_session_taken_ && app_.agent.session && tw_session_count(app_.agent.session, &records, nullptr) == 0 &&
        records == 0) {
        app_session_taken_ = true;
        return app_.session.id;
    }
    app_session_taken_ = true;
    if (app_.session_dir.empty()) return "acp-" + std::to_string(++unnamed_);
    return new_session_id(app_.session_dir);
}

void Server::prompt(const std::string &id, const mcp_json *params) {
    Session *session = find(params);
    if (!session) {
        channel_.respond_error(id, kInvalidParams, "no session '" + member(params, "sessionId") + "'");
        return;
    }
    std::string text = prompt_text(mcp_arg(params, "prompt"));
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++queued_prompts_[session];
    }
    post([this, session, id, text] { run_turn(*session, id, text); });
}

void Server::run_turn(Session &session, const std::string &id, const std::string &text) {
    bool cancelled_early = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        cancelled_early = session.cancel_queued;
        if (--queued_prompts_[&session] == 0) session.cancel_queued = false;
        if (!cancelled_early) {
            running_ = &session;
            clear_cancel();
        }
    }
    if (cancelled_early) return channel_.respond(id, stop("cancelled"));
    if (::chdir(session.cwd().c_str()) != 0)
        status(trf("status.acp_cwd_gone", "session %s: its folder %s is gone", session.id().c_str(),
                   session.cwd().c_str()));
    files_.serve(session.id(), session.cwd(), cancel_flag());
    Buf answer, err;
    int rc = tw_agent_run(&session.agent(), text.c_str(), answer.get(), err.get());
    bool was_cancelled = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        running_ = nullptr;
        was_cancelled = cancelled();
    }
    // A transport that cannot stream still gives its answer, whole.
    if (rc == 0 && !session.agent().transport.stream && answer->len)
        session.updates().update("\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\",\"text\":" +
                                 tw::json_string(answer.c_str()) + "}");
    if (was_cancelled) return channel_.respond(id, stop("cancelled"));
    if (rc == 0) return channel_.respond(id, stop("end_turn"));
    if (std::strstr(err.c_str(), "step limit")) return channel_.respond(id, stop("max_turn_requests"));
    // A refusal is the model's answer, in its own words, and no failure of the agent.
    if (const char *refusal = std::strstr(err.c_str(), kRefused)) {
        session.updates().update(
            "\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\",\"text\":" +
            tw::json_string(refusal + std::strlen(kRefused)) + "}");
        return channel_.respond(id, stop("refusal"));
    }
    status(std::string(err.view()));
    channel_.respond_error(id, kInternalError, std::string(err.view()));
}

void Server::set_mode(const std::string &id, const mcp_json *params) {
    Session *session = find(params);
    auto mode = approval_mode(member(params, "modeId"));
    if (!session || !mode) {
        channel_.respond_error(id, kInvalidParams, "no session '" + member(params, "sessionId") + "' or mode '" +
                                                       member(params, "modeId") + "'");
        return;
    }
    session->permissions().set_mode(*mode);
    channel_.respond(id, "{}");
}

void Server::cancel(const mcp_json *params) {
    Session *session = find(params);
    if (!session) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (running_ == session) {
        // The agent stops before its next request, the transport and the run
        // tool at once; a permission request stops waiting.
        *cancel_flag() = 1;
        channel_.wake();
    } else if (queued_prompts_[session] > 0) {
        session->cancel_queued = true;
    }
}

Session *Server::find(const mcp_json *params) {
    std::lock_guard<std::mutex> lock(mu_);
    auto found = sessions_.find(member(params, "sessionId"));
    return found == sessions_.end() ? nullptr : found->second.get();
}

void Server::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        jobs_.push_back(std::move(job));
    }
    job_posted_.notify_one();
}

void Server::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mu_);
            job_posted_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

} // namespace front::acp
