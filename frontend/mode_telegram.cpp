// Telegram mode: the agent answers chat messages from the allowed senders
// through the library's gateway until SIGINT or SIGTERM.
#include <cstring>

#include "exit_codes.hpp"
#include "gateway_modes.hpp"
#include "startup.hpp"
#include "translate.hpp"

namespace front {
namespace {

// The bot token, wiped from memory when the gateway is done with it.
struct Token {
    char text[256] = "";
    ~Token() { explicit_bzero(text, sizeof text); }
};

} // namespace

int run_telegram(const Options &options) {
    auto app = start(options);
    if (!app) return kExitUsage;
    std::string token_file = app->session_dir.empty() ? "" : app->session_dir + "/telegram.token";
    Token token;
    if (tw_telegram_token(token.text, sizeof token.text, token_file.c_str()) != 0) {
        status(token_file.empty()
                   ? std::string(tr("status.no_token", "no Telegram bot token: set TARNWICK_TELEGRAM_TOKEN"))
                   : trf("status.no_token_file",
                         "no Telegram bot token: put it in %s or set TARNWICK_TELEGRAM_TOKEN", token_file.c_str()));
        return kExitUsage;
    }
    Buf err;
    if (tw_telegram_run(&app->agent, app->host, token.text, app->cfg.telegram_allow, err.get()) != 0) {
        status(err->len ? std::string(err.view()) : "telegram: out of memory");
        return 1;
    }
    return 0;
}

} // namespace front
