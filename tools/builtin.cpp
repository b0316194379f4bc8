// The seven built-in tools as the model sees them (names, descriptions,
// parameter schemas, flags), and how their observations carry raw bytes.
#include "tools/builtin.hpp"

#include "platform/boundary.hpp"
#include "platform/fail.hpp"

namespace tw {

void append_bytes(tw_buf *out, std::string_view bytes) {
    // Each round appends the bytes before the next zero, then the two-character mark, and drops
    // both from the view. For the bytes a, zero, b it appends "a" and "\0" and leaves "b" for the
    // append after the loop. A backslash followed by 0 already in the input looks the same in the
    // output, so the result cannot be turned back into the original bytes.
    for (std::size_t zero; (zero = bytes.find('\0')) != std::string_view::npos; bytes.remove_prefix(zero + 1)) {
        append(out, bytes.substr(0, zero));
        append(out, "\\0");
    }
    append(out, bytes);
}

// Kept outside the unnamed namespace because the header declares it extern for other sources. The
// limits of 120 and 600 seconds are repeated in the schema of the run entry below, so the two
// texts have to change together.
const char *const run_description =
    "Run a shell command and return its combined output (standard output and standard error). The command is "
    "stopped after 120 seconds unless 'timeout' gives another limit (at most 600); background processes still "
    "holding its output when it ends are stopped too.";

namespace {

// Entries are filled by position: name, description, parameter schema as JSON text, flags,
// handler, user data. The flags separate the tools that change things: run is destructive, write
// and edit mutate, and the other four carry 0. list names no required parameter, so a call without
// arguments fits its schema.
const tw_tool builtin_tools[] = {
    {"echo", "Return the argument unchanged.",
     "{\"type\":\"object\",\"properties\":{\"text\":{\"type\":\"string\",\"description\":\"text to "
     "return\"}},\"required\":[\"text\"]}",
     0, tool_echo, nullptr},
    {"run", run_description,
     "{\"type\":\"object\",\"properties\":{\"command\":{\"type\":\"string\",\"description\":\"shell "
     "command\"},\"timeout\":{\"type\":\"number\",\"description\":\"time limit in seconds, 1 to 600, default "
     "120\"}},\"required\":[\"command\"]}",
     TW_TOOL_DESTRUCTIVE, tool_run, nullptr},
    {"read", "Read a text file. Returns numbered lines and says where it stopped.",
     "{\"type\":\"object\",\"properties\":{\"path\":{\"type\":\"string\",\"description\":\"file to "
     "read\"},\"offset\":{\"type\":\"integer\",\"description\":\"first line, "
     "1-based\"},\"limit\":{\"type\":\"integer\",\"description\":\"max "
     "lines\"}},\"required\":[\"path\"]}",
     0, tool_read, nullptr},
    {"write", "Write a file, replacing it if it exists.",
     "{\"type\":\"object\",\"properties\":{\"path\":{\"type\":\"string\"},\"content\":{\"type\":"
     "\"string\"}},\"required\":[\"path\",\"content\"]}",
     TW_TOOL_MUTATE, tool_write, nullptr},
    {"edit", "Replace one occurrence of 'old' with 'new'. Refuses when 'old' is not unique.",
     "{\"type\":\"object\",\"properties\":{\"path\":{\"type\":\"string\"},\"old\":{\"type\":"
     "\"string\",\"description\":\"exact text to "
     "replace\"},\"new\":{\"type\":\"string\",\"description\":\"replacement\"}},\"required\":["
     "\"path\",\"old\",\"new\"]}",
     TW_TOOL_MUTATE, tool_edit, nullptr},
    {"search", "Search files under a directory for a literal string.",
     "{\"type\":\"object\",\"properties\":{\"pattern\":{\"type\":\"string\"},\"path\":{\"type\":"
     "\"string\",\"description\":\"directory, default .\"}},\"required\":[\"pattern\"]}",
     0, tool_search, nullptr},
    {"list", "List a directory.",
     "{\"type\":\"object\",\"properties\":{\"path\":{\"type\":\"string\",\"description\":"
     "\"directory, default .\"}}}",
     0, tool_list, nullptr},
};

} // namespace
} // namespace tw

// Being noexcept, the function would end the process if an exception left it, so the body runs
// inside guarded with -1 as its failure value. A null registry gives -1 as well.
extern "C" TW_API int tw_builtin_register(tw_registry *registry) noexcept {
    return tw::guarded(-1, [&] {
        if (!registry) return -1;
        // Tools are added in table order and the first failure ends the loop. Those added before
        // it are not taken back here, so after -1 the registry may hold some of the tools.
        for (const tw_tool &tool : tw::builtin_tools)
            if (tw_registry_add(registry, tool) != 0) return -1;
        return 0;
    });
}
