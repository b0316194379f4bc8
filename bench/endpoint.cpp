// A chat-completions endpoint on 127.0.0.1 for the whole-command benchmarks:
// the tests' loopback server with canned replies. It prints its port on the
// first line and serves until SIGTERM or SIGINT.
//
// A request whose last user text asks to "call echo" is answered with a call
// of the echo tool until the conversation holds the tool's result; every
// other request gets a short final answer. "stream": true gets the answer
// as an event stream.
#include <csignal>
#include <cstdio>
#include <string>

#include "fixtures/http_server.hpp"

namespace {

const char *const head = "{\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion\",\"created\":1718000000,"
                         "\"model\":\"bench-model\",\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",";
const char *const usage = "\"usage\":{\"prompt_tokens\":812,\"completion_tokens\":9,\"total_tokens\":821}}";

std::string answer() {
    return std::string(head) + "\"content\":\"The echo tool answered ping.\"},\"finish_reason\":\"stop\"}]," + usage;
}

std::string echo_call() {
    return std::string(head) +
           "\"content\":null,\"tool_calls\":[{\"id\":\"call_1\",\"type\":\"function\",\"function\":"
           "{\"name\":\"echo\",\"arguments\":\"{\\\"text\\\":\\\"ping\\\"}\"}}]},\"finish_reason\":\"tool_calls\"}]," +
           usage;
}

twtest::HttpReply streamed() {
    const std::string chunk = "data: {\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion.chunk\",\"created\":"
                              "1718000000,\"model\":\"bench-model\",\"choices\":[{\"index\":0,\"delta\":";
    return twtest::HttpReply::sse({chunk + "{\"content\":\"The echo tool \"},\"finish_reason\":null}]}",
                                   chunk + "{\"content\":\"answered ping.\"},\"finish_reason\":\"stop\"}]}",
                                   "data: [DONE]"});
}

twtest::HttpReply reply_to(const twtest::HttpRequest &request) {
    const std::string &body = request.body;
    if (body.find("\"stream\":true") != std::string::npos) return streamed();
    bool wants_call = body.find("call echo") != std::string::npos;
    bool has_result = body.find("\"role\":\"tool\"") != std::string::npos;
    return twtest::HttpReply::json(wants_call && !has_result ? echo_call() : answer());
}

} // namespace

int main() {
    // Blocked before the server's threads start, so only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    twtest::HttpServer server;
    server.set_handler(reply_to);
    std::printf("%d\n", server.port());
    std::fflush(stdout);
    int signal_number;
    sigwait(&stop, &signal_number);
    return 0;
}
