// The parts of the help that are not options (examples, the configuration
// files, the environment), and the manual page and shell completion written
// from the same option table and sections as --help, so none of them can
// tell a different story.
#pragma once

#include <string>
#include <vector>

namespace front {

struct HelpEntry {
    std::string term; // a command line, a path, a variable
    std::string text; // what it is or does
};

struct HelpSection {
    std::string title; // "examples:"
    std::vector<HelpEntry> entries;
};

// The sections that follow the options in --help, in the active language.
std::vector<HelpSection> help_sections();

// tarnwick(1) in roff: the options, the sections above, the configuration
// keys (the commented example file), the files and the exit statuses.
std::string man_page(const char *version);

// A bash completion script for the options, and for --resume the ids of
// the sessions kept in the default sessions directory.
std::string bash_completion();

} // namespace front
