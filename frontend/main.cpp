// The tarnwick executable: parses the command line, starts everything up and
// runs the chosen mode. It uses the library only through include/tarnwick.h.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "exit_codes.hpp"
#include "gateway_modes.hpp"
#include "manual.hpp"
#include "mcp_servers.hpp"
#include "modes.hpp"
#include "options.hpp"
#include "startup.hpp"
#include "stdin_context.hpp"
#include "themes.hpp"
#include "translate.hpp"

#ifndef TW_VERSION
// Used only when the build does not define the version.
#define TW_VERSION "0"
#endif

int main(int argc, char **argv) {
    // The texts a person sees, in the language --locale or else the
    // environment asks for.
    auto locale = front::locale_option(argc, argv);
    // This comes before parse_options so that its error messages are already in the chosen
    // language.
    const char *lang = tw_i18n_init(locale ? locale->c_str() : nullptr);
    // Only a language asked for with --locale is worth a warning; one taken from the environment
    // falls back to English silently.
    if (locale && std::strcmp(lang, "en") != 0 && tw_i18n_count() == 0)
        front::status(
            front::trf("status.no_catalogue", "no texts for the language '%s'; English is shown", lang));
    front::Options options;
    std::string error;
    if (!front::parse_options(argc, argv, options, error)) {
        front::status(error);
        return front::kExitUsage;
    }
    // These requests are answered before start() is reached. The first match wins: --help together
    // with --version prints the help.
    if (options.help) {
        std::fputs(front::usage().c_str(), stdout);
        return 0;
    }
    if (options.man) {
        std::fputs(front::man_page(TW_VERSION).c_str(), stdout);
        return 0;
    }
    if (options.completion) {
        std::fputs(front::bash_completion().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("%s\n", front::trf("help.version", "tarnwick %s", TW_VERSION).c_str());
        return 0;
    }
    if (options.list_themes) return front::list_themes(options);
    if (options.list_mcp) return front::list_mcp(options);
    if (options.undo) return front::run_undo(options);
    // An empty result means that no gateway mode took the run, so the start goes on; a value is
    // the exit status, 0 included.
    if (auto code = front::run_gateway(options)) return *code;
    auto app = front::start(options);
    if (!app) return front::kExitUsage;
    // A prompt on the command line wins even when standard input is piped, and the piped text is
    // then joined to it. Without a prompt, piped input is itself the task, and the interactive
    // mode is left for a terminal.
    if (options.prompt) return front::run_task(*app, front::with_stdin_context(*options.prompt), options);
    if (!::isatty(STDIN_FILENO)) return front::run_stdin_task(*app, options);
    return front::run_interactive(*app);
}
