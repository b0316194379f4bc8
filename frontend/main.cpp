// The tarnwick executable: parses the command line, starts everything up and
// runs the chosen mode. It uses the library only through include/tarnwick.h.
#include <cstdio>
#include <unistd.h>

#include "gateway_modes.hpp"
#include "modes.hpp"
#include "options.hpp"
#include "startup.hpp"

#ifndef TW_VERSION
#define TW_VERSION "0"
#endif

int main(int argc, char **argv) {
    // The texts a person sees, in the language the environment asks for.
    tw_i18n_init(nullptr);
    front::Options options;
    std::string error;
    if (!front::parse_options(argc, argv, options, error)) {
        front::status(error);
        return 2;
    }
    if (options.help) {
        std::fputs(front::usage().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("tarnwick %s\n", TW_VERSION);
        return 0;
    }
    if (auto code = front::run_gateway(options)) return *code;
    auto app = front::start(options);
    if (!app) return 1;
    if (options.prompt) return front::run_task(*app, *options.prompt);
    if (!::isatty(STDIN_FILENO)) return front::run_stdin_task(*app);
    return front::run_interactive(*app);
}
