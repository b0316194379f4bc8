// The skill tools: skill_search finds Markdown skills by name or one-line
// description, skill_load returns one in full. The skill directories are
// scanned again on every call, so skills added while the agent runs show up.
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "knowledge/tool_args.hpp"
#include "platform/boundary.hpp"
#include "platform/dir.hpp"
#include "platform/fail.hpp"
#include "platform/field.hpp"
#include "platform/file.hpp"
#include "platform/lines.hpp"
#include "tarnwick.h"

namespace {

// Once the table holds 256 skills, scan_dir adds no more, so entries in directories scanned later
// are left out.
constexpr std::size_t kMaxSkills = 256;
constexpr std::size_t kHomeDirMax = 700;     // "~/.tarnwick/skills", at most 699 characters
constexpr std::size_t kDescriptionLine = 512; // description lines read in pieces of 511
constexpr std::size_t kMaxMatches = 20;
constexpr std::size_t kMaxListedNames = 40;
constexpr std::size_t kLoadPiece = 4095;
constexpr std::size_t kLoadCap = 64000;

// The arrays include the terminator, so a name has at most 95 bytes, a description 255 and a path
// 767. skill_load compares against the stored name, not the file name on disk.
struct Skill {
    char name[96];
    char description[256];
    char path[768];
};

// Process-wide and unguarded: the tools of this file must not run on several
// threads at once. Rebuilt from empty by every tool call.
const tw_config *skills_config = nullptr;
Skill skills[kMaxSkills];
std::size_t skill_count = 0;

// size counts the terminator, as in sizeof: cut(s, 768) keeps at most 767 bytes. It must be at
// least 1, because size - 1 would wrap around at 0.
std::string cut(std::string s, std::size_t size) {
    if (s.size() > size - 1) s.resize(size - 1);
    return s;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The result is a view into the caller's text and must not outlive it.
std::string_view skip_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// The text up to the first carriage return or line feed.
std::string_view to_line_end(std::string_view s) { return s.substr(0, s.find_first_of("\r\n")); }

// The one-line description: "description:" in the front matter, else the
// first plain line of the body after a front matter without one. A file
// without front matter has none.
void read_description(const char *path, char (&description)[256]) {
    // The slot may still hold a description from an earlier scan, which would otherwise stay when
    // the file cannot be opened.
    description[0] = '\0';
    tw::LineFile file;
    if (!file.open(path)) return;
    // Lines ahead of the first "---" are passed over, so the front matter need not start on line
    // one. A file that has no such line stays in Before to its end.
    enum { Before, Front, Body } state = Before;
    std::string piece;
    while (file.next(piece, kDescriptionLine)) {
        std::string_view line = skip_blanks(piece);
        if (state == Before) {
            if (starts_with(line, "---")) state = Front;
        } else if (state == Front) {
            // The search goes on to the closing "---", so with several description lines the last
            // one wins.
            if (starts_with(line, "description:")) {
                std::string_view rest = line.substr(std::strlen("description:"));
                while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
                tw::copy_field(description, to_line_end(rest));
            } else if (starts_with(line, "---")) {
                // An empty "description:" counts as none, and the body is then searched.
                if (description[0]) return;
                state = Body;
            }
        } else {
            bool blank = line.empty() || line.front() == '\n' || line.front() == '\r';
            // Headings are passed over: after "# Trips" and a blank line, "Plans a journey"
            // becomes the description.
            if (blank || line.front() == '#') continue;
            tw::copy_field(description, to_line_end(line));
            return;
        }
    }
}

bool is_regular(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The caller must make sure that skill_count is below kMaxSkills; nothing here checks it.
void add_skill(std::string_view name, const std::string &path) {
    Skill &skill = skills[skill_count++];
    tw::copy_field(skill.name, name);
    tw::copy_field(skill.path, path);
    read_description(skill.path, skill.description);
}

// Adds the skills of one directory in listing order: "<name>/SKILL.md" and
// "<name>.md". Entries that cannot be examined are skipped.
void scan_dir(const std::string &dir) {
    tw::list_dir(dir, [&](std::string_view name) {
        if (skill_count >= kMaxSkills) return false;
        // Leaves out "." and ".." along with hidden entries.
        if (name.front() == '.') return true;
        std::string path = cut(dir + "/" + std::string(name), sizeof(Skill::path));
        struct stat st;
        // stat follows symbolic links, so a linked directory or file counts like a real one.
        if (::stat(path.c_str(), &st) != 0) return true;
        if (S_ISDIR(st.st_mode)) {
            std::string file = cut(path + "/SKILL.md", sizeof(Skill::path));
            if (is_regular(file)) add_skill(name, file);
        } else if (S_ISREG(st.st_mode) && name.size() > 3 && name.substr(name.size() - 3) == ".md") {
            // "plan.md" has 7 characters, so the name is the first 4, "plan". A directory "plan"
            // with a SKILL.md beside it gives a second entry of the same name; duplicates are not
            // merged.
            add_skill(name.substr(0, name.size() - 3), path);
        }
        return true;
    });
}

// The order decides which skill wins: the home directory comes first, then the configured ones in
// turn, and load takes the first entry with a matching name.
void scan() {
    skill_count = 0;
    const char *home = std::getenv("HOME");
    if (home && *home) scan_dir(cut(std::string(home) + "/.tarnwick/skills", kHomeDirMax));
    if (!skills_config) return;
    for (std::size_t i = 0; i < skills_config->n_skills_dir && i < TW_MAX_SKILLS_DIRS; ++i)
        if (skills_config->skills_dir[i][0]) scan_dir(skills_config->skills_dir[i]);
}

std::string lower(std::string_view s, std::size_t max) {
    std::string out(s.substr(0, max));
    // tolower is undefined for negative values other than EOF, which a plain char can hold for
    // non-ASCII bytes.
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Matches the query as one substring, ignoring case: "plan trip" needs these words side by side in
// a name or description. Results come in scan order, not by relevance, and stop without notice
// after kMaxMatches.
void search(const std::string &query, std::string &out) {
    if (query.empty()) {
        out += "error: 'query' is required\n";
        return;
    }
    scan();
    if (skill_count == 0) {
        out += "(no skills installed: ~/.tarnwick/skills is empty or missing)\n";
        return;
    }
    const std::string wanted = lower(query, 127);
    std::size_t matches = 0;
    for (std::size_t i = 0; i < skill_count && matches < kMaxMatches; ++i) {
        const Skill &skill = skills[i];
        if (lower(skill.name, 127).find(wanted) == std::string::npos &&
            lower(skill.description, 255).find(wanted) == std::string::npos)
            continue;
        ++matches;
        out += skill.name;
        out += " \u2014 ";
        out += skill.description[0] ? skill.description : "(no description)";
        out += "\n    ";
        out += skill.path;
        out += "\n";
    }
    if (matches == 0)
        out += "(nothing matches '" + query + "'; " + std::to_string(skill_count) + " skills are installed)\n";
}

// Appends the skill file in pieces, ending with a marker instead of the
// piece that would take the output past the cap.
void append_file(const char *path, tw_buf *out) {
    tw::File file(std::fopen(path, "re"));
    if (!file) return tw::appendf(out, "error: cannot read %s\n", path);
    char piece[kLoadPiece + 1];
    std::size_t n;
    while ((n = std::fread(piece, 1, kLoadPiece, file.get())) > 0) {
        // Text after a NUL byte is dropped up to the end of this piece; the next piece is read as
        // usual.
        std::size_t text = strnlen(piece, n);
        // out->len includes whatever the buffer held before. Starting from an empty one, 15 full
        // pieces make 61425 bytes; a full 16th would reach 65520, so the marker replaces all of
        // it.
        if (text + out->len > kLoadCap) return tw::append(out, "\n[skill truncated]\n");
        tw::append(out, {piece, text});
    }
}

void load(const std::string &name, tw_buf *out) {
    if (name.empty()) return tw::append(out, "error: 'name' is required\n");
    scan();
    // Unlike the search, this comparison is exact and case-sensitive.
    for (std::size_t i = 0; i < skill_count; ++i)
        if (name == skills[i].name) return append_file(skills[i].path, out);
    std::string listing = "error: no skill '" + name + "'. installed:";
    for (std::size_t i = 0; i < skill_count && i < kMaxListedNames; ++i) listing += std::string(" ") + skills[i].name;
    listing += "\n";
    tw::append(out, listing.c_str());
}

int skill_search(const char *arguments, tw_buf *out, void *) {
    return tw::guarded(-1, [&] {
        // The result is collected here first, so an exception during the search leaves no partial
        // list in out.
        std::string text;
        search(tw::tool_string_arg(arguments, "query"), text);
        tw::append(out, text.c_str());
        return 0;
    });
}

int skill_load(const char *arguments, tw_buf *out, void *) {
    return tw::guarded(-1, [&] {
        load(tw::tool_string_arg(arguments, "name"), out);
        return 0;
    });
}

} // namespace

// Keeps the pointer, not a copy, so config must stay valid while the tools are in use. With a null
// config only the home directory is scanned. If adding the second tool fails, the first is not
// taken back.
extern "C" TW_API int tw_skills_register(tw_registry *registry, const tw_config *config) noexcept {
    skills_config = config;
    tw_tool search_tool = {
        "skill_search",
        "Find an installed skill by name or description. Skills are not preloaded; search first, then load what "
        "fits.",
        "{\"type\":\"object\",\"properties\":{\"query\":{\"type\":\"string\",\"description\":\"what you are "
        "looking for\"}},\"required\":[\"query\"]}",
        0, skill_search, nullptr};
    tw_tool load_tool = {"skill_load", "Read an installed skill in full.",
                         "{\"type\":\"object\",\"properties\":{\"name\":{\"type\":\"string\",\"description\":"
                         "\"skill name from skill_search\"}},\"required\":[\"name\"]}",
                         0, skill_load, nullptr};
    if (tw_registry_add(registry, search_tool) != 0) return -1;
    return tw_registry_add(registry, load_tool);
}

// index counts from 1: with two directories configured, 1 and 2 return them, while 0 and 3 give
// nullptr. The home directory is not among them, though scan reads it too.
extern "C" TW_API const char *tw_skills_dir(void *, size_t index) noexcept {
    if (!skills_config || index == 0 || index > skills_config->n_skills_dir || index > TW_MAX_SKILLS_DIRS) return nullptr;
    return skills_config->skills_dir[index - 1];
}
