// A chat-completions endpoint on 127.0.0.1 for the whole-command benchmarks:
// the tests' loopback server with canned replies. It prints its port on the
// first line and serves until SIGTERM or SIGINT. With --keep-alive a
// connection serves every request its client sends on it.
//
// A request whose last user text asks to "call echo" is answered with a call
// of the echo tool until the conversation holds the tool's result ("call
// echo N times": until it holds N results, a session of N + 1 requests); every
// other request gets a short final answer. "stream": true gets the answer
// as an event stream.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fixtures/http_server.hpp"

namespace {

const char *const head = "{\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion\",\"created\":1718000000,"
                         "\"model\":\"bench-model\",\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",";
const char *const usage = "\"usage\":{\"prompt_tokens\":812,\"completion_tokens\":9,\"total_tokens\":821}}";

std::string answer() {
    return std::string(head) + "\"content\":\"The echo tool answered ping.\"},\"finish_reason\":\"stop\"}]," + usage;
}

// The echo call after that many results: the first says ping, later ones
// count on, as a model asking again with the same arguments would be stopped.
std::string echo_call(long results) {
    std::string text = results ? "ping " + std::to_string(results) : "ping";
    return std::string(head) +
           "\"content\":null,\"tool_calls\":[{\"id\":\"call_1\",\"type\":\"function\",\"function\":"
           "{\"name\":\"echo\",\"arguments\":\"{\\\"text\\\":\\\"" + text + "\\\"}\"}}]},\"finish_reason\":\"tool_calls\"}]," +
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
    std::size_t asked = body.find("call echo");
    if (asked == std::string::npos) return twtest::HttpReply::json(answer());
    long calls = std::strtol(body.c_str() + asked + std::strlen("call echo"), nullptr, 10);
    long results = 0;
    for (std::size_t at = 0; (at = body.find("\"role\":\"tool\"", at)) != std::string::npos; ++at) ++results;
    return twtest::HttpReply::json(results < std::max(calls, 1L) ? echo_call(results) : answer());
}

} // namespace

int main(int argc, char **argv) {
    // Blocked before the server's threads start, so only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    twtest::HttpServer server;
    server.set_handler(reply_to);
    if (argc > 1 && std::strcmp(argv[1], "--keep-alive") == 0) server.keep_alive(true);
    std::printf("%d\n", server.port());
    std::fflush(stdout);
    int signal_number;
    sigwait(&stop, &signal_number);
    return 0;
}
