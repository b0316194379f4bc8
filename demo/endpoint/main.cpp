// tarnwick-demo-endpoint: a scripted OpenAI-compatible model on 127.0.0.1,
// so the agent can be tried end to end, through curl and real tools, before
// a real model is configured.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "demo/endpoint/player.hpp"

namespace {

const char *const usage = "usage: tarnwick-demo-endpoint [--port N] --script FILE [--delay MS]\n";

// Returns the exit status as well as printing, so main can report and leave in one statement. It
// is the same 2 that a usage error gives.
int fail(const std::string &message) {
    std::fprintf(stderr, "tarnwick-demo-endpoint: %s\n", message.c_str());
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    int port = 8080, delay_ms = 40;
    const char *script_path = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        // Each option takes a value, so one standing last is refused before argv[++i] could step
        // past the arguments. With "--port" alone, i + 1 equals argc.
        if (i + 1 >= argc) return std::fputs(usage, stderr), 2;
        if (option == "--port") port = std::atoi(argv[++i]);
        else if (option == "--script") script_path = argv[++i];
        else if (option == "--delay") delay_ms = std::atoi(argv[++i]);
        else return std::fputs(usage, stderr), 2;
    }
    if (!script_path) return std::fputs(usage, stderr), 2;
    std::ifstream file(script_path, std::ios::binary);
    if (!file) return fail(std::string(script_path) + ": " + std::strerror(errno));
    std::stringstream script;
    script << file.rdbuf();

    std::vector<demo::Turn> turns;
    std::string error;
    if (!demo::parse_script(script.str(), turns, error))
        return fail(std::string(script_path) + ": " + error);

    // The server's threads inherit this mask, so the signals reach sigwait.
    sigset_t stop;
    // sigwait needs its signals blocked; otherwise the default action of SIGINT or SIGTERM would
    // end the process before the server is shut down in order.
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        // The handler holds the player by reference. Declared first, the player is destroyed last,
        // after the server that calls it.
        demo::Player player(std::move(turns), delay_ms);
        twtest::HttpServer server(port);
        server.set_handler([&](const twtest::HttpRequest &r) { return player.reply(r); });
        std::printf("tarnwick-demo-endpoint: listening on %s\n", server.url("/v1/chat/completions").c_str());
        // Output to a pipe is buffered, and main now sleeps in sigwait, so without the flush a
        // waiting parent process might not see the address.
        std::fflush(stdout);
        int signal_number;
        // The main thread rests here until a stop signal arrives; leaving the block then destroys
        // the server and the player.
        sigwait(&stop, &signal_number);
    } catch (const std::exception &e) {
        return fail(e.what());
    }
    return 0;
}
