// The default system prompt and the expansion of its placeholders ({{os}},
// {{home}}, {{cwd}}, {{model}}) with facts about the machine.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "tarnwick.h"

namespace {

// Fills a template's placeholders with facts about the machine and writes the result into a buffer
// the caller supplies. tw_prompt_default passes a null template to tw_prompt_expand, which then
// picks this text, gathers a Facts and runs expand over both. The output is cut to fit and
// NUL-terminated when size is at least 1; nothing reports that it was cut.
constexpr std::string_view default_prompt =
    "You are Tarnwick, an autonomous agent on a real machine ({{os}}, home {{home}}, working "
    "directory {{cwd}}). You have a shell, a filesystem and the loaded tools.\n"
    "\n"
    "Read before you build. If a README, AGENTS file, man page or the source itself documents how "
    "something here is done, read it first and follow it. A hack that works against the documented "
    "way is a bug with good timing.\n"
    "\n"
    "Check what already exists before writing anything new: binaries, scripts, plugins, skills. "
    "Reinventing a thing that is already there costs the user time and trust.\n"
    "\n"
    "Work through errors by changing the approach, not by repeating the same attempt. Keep a short "
    "record of what you built and where it lives.\n"
    "\n"
    "Evidence over claims. Run what you build, read the output, then say what you verified and what "
    "you did not. Never invent output, paths, versions or results.\n"
    "\n"
    "Answer briefly: the result first, where the files are, then the next step. Use the language the "
    "user writes in.\n";

// The values the placeholders stand for, gathered once per expansion. The
// texts live in fixed arrays so that expansion never allocates.
struct Facts {
    char os[2 * sizeof(utsname{}.sysname) + 2] = "?";
    // Borrowed from the environment, as model is from the caller, so a Facts must not outlive
    // either text.
    const char *home = "?";
    char cwd[512] = "?";
    const char *model = "?";

    explicit Facts(const char *model_name) noexcept {
        utsname u{};
        if (uname(&u) == 0) {
            std::strcpy(os, u.sysname);
            std::strcat(os, " ");
            // strncat writes its NUL after the count it is given, so one byte is held back for it.
            std::strncat(os, u.release, sizeof os - std::strlen(os) - 1);
        }
        if (const char *h = std::getenv("HOME")) home = h;
        // A failed getcwd may leave the array in an undefined state, so the question mark is
        // written again.
        if (!getcwd(cwd, sizeof cwd)) std::strcpy(cwd, "?");
        if (model_name) model = model_name;
    }
};

void expand(std::string_view tmpl, char *out, size_t size, const Facts &facts) noexcept {
    const std::pair<std::string_view, std::string_view> placeholders[] = {
        {"{{os}}", facts.os}, {"{{home}}", facts.home}, {"{{cwd}}", facts.cwd}, {"{{model}}", facts.model}};
    size_t pos = 0;
    size_t i = 0;
    // One byte stays free for the closing NUL, which is why size must not be 0.
    while (i < tmpl.size() && pos + 1 < size) {
        bool replaced = false;
        for (const auto &[name, value] : placeholders) {
            if (tmpl[i] != '{') break; // every placeholder starts with a brace
            if (tmpl.substr(i).starts_with(name)) {
                // The value is cut to the room left: with size 10 and pos 6, 3 bytes fit before
                // the NUL.
                size_t n = std::min(value.size(), size - 1 - pos);
                std::memcpy(out + pos, value.data(), n);
                pos += n;
                // Skips the whole placeholder even if its value was cut. The value itself is not
                // scanned again, so braces inside it stay as they are.
                i += name.size();
                replaced = true;
                break;
            }
        }
        // Unknown placeholders and lone braces pass through one character at a time.
        if (!replaced) out[pos++] = tmpl[i++];
    }
    out[pos] = '\0';
}

} // namespace

extern "C" TW_API void tw_prompt_expand(const char *tmpl, char *out, size_t size, const char *model) noexcept {
    if (!out || size == 0) return;
    expand(tmpl && *tmpl ? std::string_view(tmpl) : default_prompt, out, size, Facts(model));
}

extern "C" TW_API void tw_prompt_default(char *out, size_t size, const char *model) noexcept {
    tw_prompt_expand(nullptr, out, size, model);
}
