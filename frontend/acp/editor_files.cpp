// The editor's file requests, and the three file tools rebuilt on them with
// the built-in tools' arguments and texts, so the model sees no difference.
#include "editor_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/json_text.hpp"
#include "tool_view.hpp"

namespace front::acp {
namespace {

constexpr int kDefaultLines = 200;
constexpr int kMostLines = 2000;

int put(tw_buf *out, const std::string &text) { return tw_buf_puts(out, text.c_str()); }

// install() stores the EditorFiles object as user_data, so that object must outlive any tool call
// made through the registry.
EditorFiles &files_of(void *user_data) { return *static_cast<EditorFiles *>(user_data); }

// Failures are written to the output as text for the model to read; the return value only tells
// whether that text could be stored.
int editor_read(const char *arguments, tw_buf *out, void *user_data) {
    auto path = tool_argument(arguments, "path");
    if (!path) return put(out, "error: 'path' is required");
    tw::JsonTree root(mcp_parse(arguments));
    int offset = mcp_arg_int(root.get(), "offset", 1);
    int limit = mcp_arg_int(root.get(), "limit", kDefaultLines);
    if (offset < 1) offset = 1;
    // A limit of 0 and one of 5000 both become 2000; the default of 200 applies when none is
    // given.
    if (limit < 1 || limit > kMostLines) limit = kMostLines;
    std::string error;
    auto text = files_of(user_data).read(*path, error);
    if (!text) return put(out, error);
    std::istringstream lines(*text);
    std::string line, shown;
    int number = 0, count = 0;
    while (std::getline(lines, line)) {
        // Skipped lines are still counted, so the numbers shown are those of the file and not of
        // the excerpt.
        if (++number < offset) continue;
        if (count == limit) {
            shown += "[" + *path + ": stopped at line " + std::to_string(number) + "]\n";
            break;
        }
        char prefix[16];
        // Sixteen bytes are enough for the largest int: ten digits, a tab and the terminator take
        // 12.
        std::snprintf(prefix, sizeof prefix, "%6d\t", number);
        // End of file is already set here if the last line had no line feed, so none is added to
        // the output either.
        shown += prefix + line + (lines.eof() ? "" : "\n");
        ++count;
    }
    // number now holds the file's line count, as the loop ran to the end: offset 10 in a file of
    // three lines reports 3, and an empty file reports 0.
    if (count == 0 && number < offset)
        shown += "[" + *path + ": no lines at offset " + std::to_string(offset) + " (file has " +
                 std::to_string(number) + ")]\n";
    return put(out, shown);
}

int editor_write(const char *arguments, tw_buf *out, void *user_data) {
    auto path = tool_argument(arguments, "path");
    auto content = tool_argument(arguments, "content");
    if (!path || !content) return put(out, "error: 'path' and 'content' are required");
    std::string error;
    if (!files_of(user_data).write(*path, *content, error)) return put(out, error);
    return put(out, "wrote " + std::to_string(content->size()) + " bytes to " + *path + "\n");
}

int editor_edit(const char *arguments, tw_buf *out, void *user_data) {
    auto path = tool_argument(arguments, "path");
    auto old_text = tool_argument(arguments, "old");
    auto new_text = tool_argument(arguments, "new");
    if (!path || !old_text || !new_text) return put(out, "error: 'path', 'old' and 'new' are required");
    if (old_text->empty()) return put(out, "error: 'old' is empty");
    EditorFiles &files = files_of(user_data);
    std::string error;
    auto text = files.read(*path, error);
    if (!text) return put(out, error);
    size_t at = text->find(*old_text);
    int count = 0;
    // Each search starts after the whole previous match, so "aa" counts twice in "aaaa". If there
    // was no match, at is npos and the count stays 0.
    for (size_t from = at; from != std::string::npos; from = text->find(*old_text, from + old_text->size()))
        ++count;
    if (count != 1)
        return put(out, "error: 'old' occurs " + std::to_string(count) + " times in " + *path + "; make it unique");
    // A count of exactly 1 means that at is a real position and the only match, so it can be used
    // to cut the text.
    std::string changed = text->substr(0, at) + *new_text + text->substr(at + old_text->size());
    if (!files.write(*path, changed, error)) return put(out, error);
    long line = 1 + std::count(text->begin(), text->begin() + static_cast<long>(at), '\n');
    return put(out, "edited " + *path + " (line " + std::to_string(line) + ")\n");
}

std::optional<std::string> disk_read(const std::string &path, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "error: " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool disk_write(const std::string &path, const std::string &content, std::string &error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // The flush pushes buffered bytes out, so a write error shows here and not unseen in the
    // destructor. A failed open also ends in the error below, because the stream stays in its
    // failed state.
    if (out.flush()) return true;
    error = "error: " + path + ": " + std::strerror(errno);
    return false;
}

} // namespace

void EditorFiles::offer(bool reads, bool writes) {
    // Reading and writing are switched separately, so an edit may read through the editor and
    // write to disk, or the reverse.
    reads_ = reads;
    writes_ = writes;
}

void EditorFiles::serve(const std::string &session_id, const std::string &cwd, const int *cancel) {
    session_id_ = session_id;
    cwd_ = cwd;
    // The pointer is kept, not the value, and is passed to Channel::call as its abandon flag. The
    // int must therefore stay alive while requests can be made.
    cancel_ = cancel;
}

// With cwd_ "/work" or "/work/", "a.c" becomes "/work/a.c". Only the editor requests use this; the
// disk functions open the path as given.
std::string EditorFiles::absolute(const std::string &path) const {
    if (!path.empty() && path[0] == '/') return path;
    return cwd_ + (cwd_.empty() || cwd_.back() == '/' ? "" : "/") + path;
}

// Tells two failures apart: no answer at all, because the input ended or the turn was cancelled,
// and an answer without a result, whose error message is passed on.
std::optional<Answer> EditorFiles::ask(const std::string &method, const std::string &params, std::string &error) {
    auto answer = channel_.call(method, params, cancel_);
    if (!answer) {
        error = "error: the editor did not answer " + method;
        return std::nullopt;
    }
    if (!answer->result) {
        const char *message = mcp_arg_string(mcp_arg(answer->message.get(), "error"), "message");
        error = "error: the editor refused " + method + ": " + (message ? message : "no reason given");
        return std::nullopt;
    }
    return answer;
}

std::optional<std::string> EditorFiles::read(const std::string &path, std::string &error) {
    if (!reads_) return disk_read(path, error);
    auto answer = ask("fs/read_text_file",
                      "{\"sessionId\":" + tw::json_string(session_id_.c_str()) +
                          ",\"path\":" + tw::json_string(absolute(path).c_str()) + "}",
                      error);
    if (!answer) return std::nullopt;
    const mcp_json *content = mcp_arg(answer->result, "content");
    if (!content || content->kind != MCP_STRING) {
        error = "error: the editor sent no content for " + path;
        return std::nullopt;
    }
    // Copied out by length, because content points into the answer, which is destroyed on return.
    return std::string(content->text, content->count);
}

bool EditorFiles::write(const std::string &path, const std::string &content, std::string &error) {
    if (!writes_) return disk_write(path, content, error);
    return ask("fs/write_text_file",
               "{\"sessionId\":" + tw::json_string(session_id_.c_str()) +
                   ",\"path\":" + tw::json_string(absolute(path).c_str()) +
                   ",\"content\":" + tw::json_string(content.c_str()) + "}",
               error)
        .has_value();
}

void EditorFiles::install(tw_registry &registry) {
    const struct {
        const char *name;
        tw_tool_fn handler;
    } kTools[] = {{"read", editor_read}, {"write", editor_write}, {"edit", editor_edit}};
    // Only tools already registered are changed, so a registry without one of them does not gain
    // it. Just the handler and its data are replaced; the rest of the entry stays as the model
    // knows it.
    for (const auto &t : kTools)
        if (tw_tool *tool = tw_registry_find(&registry, t.name)) {
            tool->handler = t.handler;
            tool->user_data = this;
        }
}

} // namespace front::acp
