// The instructions a person leaves for coding agents in AGENTS.md files:
// their own in ~/.tarnwick, then the project's from its root down to the
// working directory, added to the system message at start-up.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace front {

// The bytes of instructions a run takes in at most, all files together.
constexpr std::size_t kInstructionBytes = 32768;

struct InstructionFile {
    std::string path;
    std::string text; // what is sent, possibly only its head
    bool cut = false; // the file goes on past text
};

// The files that apply to a run in the working directory, in the order
// they are sent: the person's own (under HOME, when set) first, then the
// project's from its root (the nearest folder at or above the working
// directory holding .git, else the working directory alone) down to the
// working directory. Empty files count as absent. Together they hold at
// most most bytes; when more is found the nearest files win. A file that
// is left out or cut, not a regular file, unreadable or not UTF-8 text gets
// one status line.
std::vector<InstructionFile> read_instructions(std::size_t most = kInstructionBytes);

// The files as sections of the system message, each under a heading naming
// it; empty for none.
std::string instruction_sections(const std::vector<InstructionFile> &files);

// One line for the operator naming the files in use, each with its size.
std::string instruction_summary(const std::vector<InstructionFile> &files);

} // namespace front
