// The folder_history tool: the session store's folder history report for a
// directory, bound at registration to the front-end's sessions directory.
#include <unistd.h>

#include <memory>

#include "platform/boundary.hpp"
#include "platform/fail.hpp"
#include "platform/field.hpp"
#include "platform/json.hpp"
#include "tarnwick.h"

namespace {

constexpr int kShownSessions = 10;

// One buffer for the whole process: tw_folder_register fills it and every call of the tool reads
// it, so registering again redirects tools registered earlier too.
char sessions_dir[512];

const char kDescription[] =
    "What happened in a directory before: the sessions started there, how many turns, and the "
    "last question. Defaults to the current directory.";
const char kSchema[] = "{\"type\":\"object\",\"properties\":{\"path\":{\"type\":\"string\","
                       "\"description\":\"directory to look at\"}}}";


int tool_folder_history(const char *arguments, tw_buf *out, void *) {
    return tw::guarded(-1, [&] {
        char directory[512] = "";
        bool named = false;
        // Arguments that are no JSON object, or have no path string, are not an error: the working
        // directory is used instead.
        if (arguments && arguments[0] == '{') {
            tw::JsonTree args(mcp_parse(arguments));
            if (const char *path = mcp_arg_string(args.get(), "path")) {
                tw::copy_field(directory, path);
                named = true;
            }
        }
        if (!named && !::getcwd(directory, sizeof directory)) {
            tw::append(out, "error: cannot read the working directory");
            return 0;
        }
        // The directory is compared as text with the cwd each session recorded, so "/srv/app/"
        // does not find sessions recorded under "/srv/app". With 13 matches, ten are listed and
        // "(3 more)" follows.
        return tw_session_folder_history(sessions_dir, directory, kShownSessions, out);
    });
}

} // namespace

extern "C" TW_API int tw_folder_register(tw_registry *registry, const char *dir) noexcept {
    return tw::guarded(-1, [&] {
        // The directory is stored before the registry is checked, so it changes even when -1 is
        // returned for a null registry.
        tw::copy_field(sessions_dir, dir ? dir : "");
        if (!registry) return -1;
        tw_tool tool{"folder_history", kDescription, kSchema, 0, tool_folder_history, nullptr};
        return tw_registry_add(registry, tool);
    });
}
