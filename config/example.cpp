// The commented example configuration file offered to a new user.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/boundary.hpp"
#include "platform/fail.hpp"
#include "platform/fd.hpp"
#include "tarnwick.h"

namespace {

// Writes a fixed text to a path the caller names, replacing what the file held. Control runs
// straight through: make the parent directory if it is missing, open the file, write the text. The
// first step to fail ends the call with a message in err that names the path concerned.
constexpr std::size_t kMaxExampleDir = 1023;

// Each active key must be one that apply in config/load.cpp knows, or loading the written file
// fails. The loader skips a line only when '#' comes first, so a note placed after a value would
// become part of it.
const char kExample[] =
    "# tarnwick configuration\n"
    "#\n"
    "# Plain key = value. '#' starts a comment. Command line wins over\n"
    "# this file, this file wins over the built-in default. An unknown\n"
    "# key is an error, so a typo cannot quietly do nothing.\n"
    "\n"
    "# Where the answers come from. Either an OpenAI-compatible endpoint\n"
    "# (endpoint + model), or a transport a plugin provides (transport).\n"
    "endpoint = http://127.0.0.1:8080/v1/chat/completions\n"
    "model = \n"
    "\n"
    "# Name of the environment variable holding the API key.\n"
    "# Empty/missing means no Authorization header is sent.\n"
    "api_key_env = TARNWICK_API_KEY\n"
    "\n"
    "# A transport provided by a plugin, e.g. \"cli\" for any command as the\n"
    "# model. Use either this or endpoint/model, not both.\n"
    "#transport = cli\n"
    "#cli_cmd = claude -p\n"
    "\n"
    "# Plugins to load, one per line. A relative path is read from the\n"
    "# folder of the file that names it.\n"
    "#plugin = plugins/knot/knot.so\n"
    "#plugin = plugins/brace/brace.so\n"
    "\n"
    "# Language: two-letter code, e.g. de or en. Catalogues live in\n"
    "# share/locale. Without this, the environment decides (LANG).\n"
    "#locale = de\n"
    "\n"
    "# CDE palette for the UI. `tarnwick --list-themes` prints them all.\n"
    "theme = Delphinium\n"
    "\n"
    "# Run mutating and destructive tools without asking. 0 or 1.\n"
    "autonomous = 0\n"
    "\n"
    "# Tool rounds per turn, and the conversation budget in bytes\n"
    "# (0 = no limit).\n"
    "steps = 8\n"
    "max_bytes = 0\n"
    "\n"
    "# Where session logs go (default ~/.tarnwick).\n"
    "#session_dir = ~/.tarnwick\n"
    "\n"
    "# Sent once at the start of a conversation.\n"
    "#system_prompt = Du bist knapp. Keine Floskeln.\n";

} // namespace

extern "C" TW_API int tw_config_write_example(const char *path, tw_buf *err) noexcept {
    return tw::guarded(-1, err, "config: out of memory", [&] {
        // A null path gives -1 with no message in err.
        if (!path) return -1;
        // Only the one directory level holding the file is created; a file
        // directly under the root needs none.
        std::string head = std::string(path).substr(0, kMaxExampleDir);
        std::size_t slash = head.rfind('/');
        // "a/b/conf" gives the directory "a/b", which needs "a" to exist already; a bare "conf"
        // has no slash and goes to the working directory.
        if (slash != std::string::npos && slash > 0) {
            std::string dir = head.substr(0, slash);
            // EEXIST is the normal case on a second call, and the directory then keeps its mode;
            // 0700 applies only to a new one.
            if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
                return tw::fail(err, "config: %s: %s", dir.c_str(), std::strerror(errno));
        }
        // O_TRUNC empties an existing file before anything is written, so a failed write does not
        // bring the old text back. The umask narrows 0666.
        tw::Fd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd) return tw::fail(err, "config: %s: %s", path, std::strerror(errno));
        // The - 1 leaves out the terminating NUL, which sizeof counts.
        if (!tw::write_all(fd.get(), kExample, sizeof kExample - 1))
            return tw::fail(err, "config: %s: write failed", path);
        return 0;
    });
}
