// The Agent Client Protocol over standard input and output: the editor is
// the client, this process the agent. The reading thread answers what is
// quick (initialize, session/set_mode, session/cancel, the editor's answers
// to this side's requests); one worker thread opens sessions and runs their
// turns in order, so a cancel or a permission choice is read while a turn
// runs and no two turns share the tools at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "channel.hpp"
#include "editor_files.hpp"
#include "editor_mcp.hpp"
#include "platform/json.hpp"
#include "session.hpp"
#include "startup.hpp"

namespace front::acp {

class Server {
  public:
    // Sessions start in mode; app's own tools and options are left neutral
    // (ask), each session's permissions apply its mode. With instructions
    // each session reads the AGENTS.md files of its folder.
    Server(App &app, ApprovalMode mode, bool instructions);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Serves until the end of input; a turn still running is cancelled.
    void run();

  private:
    void handle(const std::string &line);
    void request(const std::string &method, const std::string &id, const mcp_json *params);
    void initialize(const std::string &id, const mcp_json *params);
    void new_session(const std::string &id, const mcp_json *params);
    void load_session(const std::string &id, const mcp_json *params);
    void prompt(const std::string &id, const mcp_json *params);
    void set_mode(const std::string &id, const mcp_json *params);
    void cancel(const mcp_json *params);

    // On the worker: a session named sid in cwd with the editor's MCP
    // servers (their list as JSON text), or nullptr after the error answer.
    Session *open(const std::string &id, const std::string &sid, const std::string &cwd,
                  const std::string &mcp_servers);
    void run_turn(Session &session, const std::string &id, const std::string &text);
    Session *find(const mcp_json *params);
    std::string next_session_id();

    void post(std::function<void()> job);
    void stop_working();
    void work();

    App &app_;
    ApprovalMode start_mode_;
    bool instructions_;
    Channel channel_;
    EditorFiles files_{channel_};
    EditorMcp editor_mcp_; // only the worker touches it
    bool app_session_taken_ = false; // the transcript start-up opened went to the first new session
    unsigned long unnamed_ = 0;      // sessions without a sessions directory

    std::mutex mu_; // the sessions, the queue, running_
    std::map<std::string, std::unique_ptr<Session>> sessions_;
    std::map<Session *, int> queued_prompts_;
    Session *running_ = nullptr;
    std::deque<std::function<void()>> jobs_;
    std::condition_variable job_posted_;
    bool stopping_ = false;
    std::thread worker_;
};

} // namespace front::acp
