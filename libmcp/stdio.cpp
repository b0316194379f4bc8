// The stdio MCP server: JSON-RPC requests, one per line, answered from an
// application's tool table (initialize, tools/list, tools/call, ping).
#include "libmcp.h"
#include "libmcp/duplicates.hpp"
#include "libmcp/id_scan.hpp"
#include "libmcp/server.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string_view>
#include <unistd.h>

namespace {

const char *const default_schema = "{\"type\":\"object\",\"properties\":{}}";

// The JSON form of an id as it is echoed back, or NULL for null.
char *id_text(const mcp_json *id) {
    mcp_buf text;
    mcp_buf_init(&text);
    switch (id->kind) {
    case MCP_STRING:
        mcp_buf_puts(&text, "\"");
        mcp_json_escape(&text, id->text);
        mcp_buf_puts(&text, "\"");
        break;
    case MCP_NUMBER:
        // A non-finite number has no JSON form: echoed as null.
        if (std::isfinite(id->number)) mcp_buf_printf(&text, "%.0f", id->number);
        break;
    case MCP_BOOL: mcp_buf_puts(&text, id->boolean ? "true" : "false"); break;
    default: break;
    }
    return text.data;
}

void reply_initialize(const mcp_server *server, mcp_reply *reply) {
    mcp_buf r;
    mcp_buf_init(&r);
    mcp_buf_puts(&r, "{\"protocolVersion\":\"2024-11-05\",\"capabilities\":{\"tools\":{}}"
                     ",\"serverInfo\":{\"name\":\"");
    mcp_json_escape(&r, server->name ? server->name : "libmcp");
    mcp_buf_puts(&r, "\",\"version\":\"");
    mcp_json_escape(&r, server->version ? server->version : "1.0.0");
    mcp_buf_puts(&r, "\"}}");
    mcp_reply_raw(reply, r.data);
    mcp_buf_free(&r);
}

void reply_tools_list(const mcp_server *server, mcp_reply *reply) {
    mcp_buf r;
    mcp_buf_init(&r);
    mcp_buf_puts(&r, "{\"tools\":[");
    for (size_t i = 0; i < server->tool_count; ++i) {
        const mcp_tool &tool = server->tools[i];
        if (i) mcp_buf_puts(&r, ",");
        mcp_buf_puts(&r, "{\"name\":\"");
        mcp_json_escape(&r, tool.name);
        mcp_buf_puts(&r, "\",\"description\":\"");
        mcp_json_escape(&r, tool.description);
        mcp_buf_puts(&r, "\",\"inputSchema\":");
        bool has_schema = tool.input_schema && *tool.input_schema;
        mcp_buf_puts(&r, has_schema ? tool.input_schema : default_schema);
        mcp_buf_puts(&r, "}");
    }
    mcp_buf_puts(&r, "]}");
    mcp_reply_raw(reply, r.data);
    mcp_buf_free(&r);
}

const mcp_tool *find_tool(const mcp_server *server, const char *name) {
    for (size_t i = 0; i < server->tool_count; ++i)
        if (server->tools[i].name && std::strcmp(server->tools[i].name, name) == 0)
            return &server->tools[i];
    return nullptr;
}

// The arguments of a tools/call as a handler may receive them: an object, or
// NULL when absent or null. Anything else, or an object that repeats a key,
// is answered here as the tool's failure, and the handler never runs.
bool usable_arguments(mcp_reply *reply, const mcp_json *&arguments) {
    if (arguments && arguments->kind == MCP_NULL) arguments = nullptr;
    if (!arguments) return true;
    if (arguments->kind != MCP_OBJECT) {
        mcp_reply_error(reply, "error: arguments are not an object");
        return false;
    }
    const char *key = mcp::duplicate_key(arguments);
    if (!key) return true;
    mcp_buf message;
    mcp_buf_init(&message);
    mcp_buf_printf(&message, "error: duplicate key '%s' in arguments", key);
    mcp_reply_error(reply, message.data);
    mcp_buf_free(&message);
    return false;
}

void call_tool(const mcp_server *server, mcp_reply *reply, const mcp_json *request) {
    const mcp_json *params = mcp_arg(request, "params");
    const char *name = mcp_arg_string(params, "name");
    if (!name) return mcp_reply_rpc_error(reply, -32602, "missing tool name");
    const mcp_tool *tool = find_tool(server, name);
    const mcp_json *arguments = mcp_arg(params, "arguments");
    mcp_buf message;
    mcp_buf_init(&message);
    if (!tool) {
        mcp_buf_printf(&message, "unknown tool: %s", name);
        mcp_reply_rpc_error(reply, -32601, message.data);
    } else if (usable_arguments(reply, arguments)) {
        reply->replied = 0;
        if (tool->handler) tool->handler(reply, arguments, server->user_data);
        mcp_buf_printf(&message, "tool '%s' produced no reply", name);
        mcp_reply_error(reply, message.data); // dropped when the handler replied
    }
    mcp_buf_free(&message);
}

void dispatch(const mcp_server *server, mcp_reply *reply, const mcp_json *request) {
    const char *method = mcp_arg_string(request, "method");
    if (!method) return mcp_reply_rpc_error(reply, -32600, "invalid request: no method");
    if (std::strcmp(method, "initialize") == 0) return reply_initialize(server, reply);
    if (std::strcmp(method, "tools/list") == 0) return reply_tools_list(server, reply);
    if (std::strcmp(method, "tools/call") == 0) return call_tool(server, reply, request);
    if (std::strcmp(method, "ping") == 0) return mcp_reply_raw(reply, "{}");
    mcp_buf message;
    mcp_buf_init(&message);
    mcp_buf_printf(&message, "unknown method: %s", method);
    mcp_reply_rpc_error(reply, -32601, message.data);
    mcp_buf_free(&message);
}

void start_request(mcp_reply *reply, char *id) {
    std::free(reply->id);
    reply->id = id;
    reply->replied = 0;
}

void refuse_duplicate(mcp_reply *reply, const char *key) {
    mcp_buf message;
    mcp_buf_init(&message);
    mcp_buf_printf(&message, "invalid request: duplicate key '%s'", key);
    mcp_reply_rpc_error(reply, -32600, message.data);
    mcp_buf_free(&message);
}

// The id text of a request that was too long to read, from the text of its
// id member's value that the scanner found ("" for none: null).
char *scanned_id_text(std::string_view value) {
    if (value.empty()) return nullptr;
    mcp_buf member;
    mcp_buf_init(&member);
    mcp_buf_puts(&member, "{\"id\":");
    mcp_buf_add(&member, value.data(), value.size());
    mcp_buf_puts(&member, "}");
    mcp_json *parsed = mcp_parse(member.data);
    mcp_buf_free(&member);
    const mcp_json *id = mcp_arg(parsed, "id");
    char *text = id ? id_text(id) : nullptr;
    mcp_json_free(parsed);
    return text;
}

void refuse_too_long(mcp_reply *reply, std::string_view id, std::size_t max_line) {
    start_request(reply, scanned_id_text(id));
    mcp_buf message;
    mcp_buf_init(&message);
    mcp_buf_printf(&message, "request too large: over %zu bytes", max_line);
    mcp_reply_rpc_error(reply, -32600, message.data);
    mcp_buf_free(&message);
}

// Lines up to this size keep their buffer for the next one; a bigger one's
// memory is given back once it is answered.
constexpr std::size_t kept_line_capacity = 1 << 20;
// Replies held for a client still sending are written once they reach this.
constexpr std::size_t flush_at = 1 << 16;

// Standard input as the line loop takes it: whatever has arrived, in one
// read of its descriptor (what a pipe holds, without waiting for more), or
// from a stream without one (a memory stream), which never waits. Bytes
// read into the stream's own buffer before serving are not seen.
class Input {
  public:
    explicit Input(std::FILE *in) noexcept : in_(in), fd_(fileno(in)) {}

    // Appends the next piece to held; false at the end of input or on an
    // error.
    bool pull(mcp_buf &held) noexcept {
        char piece[1 << 16];
        ssize_t n = fd_ >= 0 ? from_descriptor(piece, sizeof piece)
                             : static_cast<ssize_t>(std::fread(piece, 1, sizeof piece, in_));
        if (n <= 0) return false;
        mcp_buf_add(&held, piece, static_cast<std::size_t>(n));
        return true;
    }

  private:
    ssize_t from_descriptor(char *piece, std::size_t size) const noexcept {
        for (;;) {
            ssize_t n = ::read(fd_, piece, size);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            // A descriptor left non-blocking by whoever started us is waited on.
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return -1;
        }
    }

    std::FILE *in_;
    int fd_;
};

// The line loop's state: input not handled yet, and the replies to send,
// gathered in the reply record's capture buffer and written once no more
// input is waiting (or they pile up), not one write per reply.
class LineLoop {
  public:
    LineLoop(const mcp_server *server, std::FILE *in, std::FILE *out, std::size_t max_line) noexcept
        : server_(server), input_(in), max_line_(max_line) {
        reply_.out = out;
        reply_.capturing = 1;
        mcp_buf_init(&reply_.capture);
        mcp_buf_init(&held_);
    }
    ~LineLoop() {
        mcp_buf_free(&held_);
        mcp_buf_free(&reply_.capture);
        std::free(reply_.id);
    }

    void run() noexcept {
        for (;;) {
            char *lf = scanned_ < held_.length
                           ? static_cast<char *>(std::memchr(held_.data + scanned_, '\n', held_.length - scanned_))
                           : nullptr;
            std::size_t end = lf ? static_cast<std::size_t>(lf - held_.data) : held_.length;
            if (end - start_ > max_line_) {
                too_long(lf != nullptr, end);
                continue;
            }
            if (lf) {
                take_line(end);
                start_ = scanned_ = end + 1;
                if (reply_.capture.length >= flush_at) flush();
                continue;
            }
            if (!more_) break;
            keep_rest();
            flush(); // all input so far is answered: the client may be waiting
            more_ = input_.pull(held_);
        }
        // At the end of input, a last line without its line feed is handled too.
        take_line(held_.length);
        flush();
    }

  private:
    // Handles the held line from start_ to end, without its carriage returns.
    void take_line(std::size_t end) noexcept {
        while (end > start_ && held_.data[end - 1] == '\r') --end;
        if (end == start_) return;
        held_.data[end] = '\0';
        const std::size_t before = reply_.capture.length;
        mcp::handle_request(server_, &reply_, held_.data + start_);
        end_reply(before);
    }

    // A line past max_line_ (held up to end, complete when has_end) is only
    // skimmed for its id, never held whole, and answered with an error.
    void too_long(bool has_end, std::size_t end) noexcept {
        mcp::IdScanner scanner;
        scanner.feed(held_.data + start_, end - start_);
        if (has_end) {
            start_ = scanned_ = end + 1;
        } else {
            held_.length = start_ = scanned_ = 0;
            skim_rest(scanner);
        }
        const std::size_t before = reply_.capture.length;
        refuse_too_long(&reply_, scanner.id(), max_line_);
        end_reply(before);
    }

    // Feeds the rest of the line to the scanner as it arrives; what follows
    // its line feed stays held.
    void skim_rest(mcp::IdScanner &scanner) noexcept {
        while (more_) {
            flush();
            if (!(more_ = input_.pull(held_))) break;
            auto *lf = static_cast<char *>(std::memchr(held_.data, '\n', held_.length));
            if (lf) {
                scanner.feed(held_.data, static_cast<std::size_t>(lf - held_.data));
                start_ = scanned_ = static_cast<std::size_t>(lf - held_.data) + 1;
                return;
            }
            scanner.feed(held_.data, held_.length);
            held_.length = 0;
        }
    }

    // A reply written since before ends with its line feed.
    void end_reply(std::size_t before) noexcept {
        if (reply_.capture.length != before) mcp_buf_add(&reply_.capture, "\n", 1);
    }

    // Moves the start of a line not complete yet to the front.
    void keep_rest() noexcept {
        const std::size_t rest = held_.length - start_;
        if (rest == 0 && held_.capacity > kept_line_capacity) {
            mcp_buf_free(&held_);
        } else if (start_ > 0) {
            std::memmove(held_.data, held_.data + start_, rest + 1);
            held_.length = rest;
        }
        scanned_ = held_.length;
        start_ = 0;
    }

    void flush() noexcept {
        if (reply_.capture.length == 0) return;
        std::fwrite(reply_.capture.data, 1, reply_.capture.length, reply_.out);
        std::fflush(reply_.out);
        if (reply_.capture.capacity > kept_line_capacity) mcp_buf_free(&reply_.capture);
        reply_.capture.length = 0;
    }

    const mcp_server *server_;
    Input input_;
    std::size_t max_line_;
    mcp_reply reply_{};
    mcp_buf held_;          // input from start_ on is not handled yet
    std::size_t start_ = 0;
    std::size_t scanned_ = 0; // bytes of held_ known to hold no line feed
    bool more_ = true;        // the end of input was not seen yet
};

} // namespace

namespace mcp {

void handle_request(const mcp_server *server, mcp_reply *reply, const char *text) noexcept {
    mcp_json *request = mcp_parse(text);
    if (!request || request->kind != MCP_OBJECT) {
        mcp_json_free(request);
        start_request(reply, nullptr);
        mcp_reply_rpc_error(reply, -32700, "parse error");
        return;
    }
    if (request->count > 0) {
        const mcp_json *id = mcp_arg(request, "id");
        start_request(reply, nullptr);
        if (id) { // without an id it is a notification: nothing runs
            // The arguments are the tool's to refuse, as its observation.
            const char *key = duplicate_key(request, mcp_arg(mcp_arg(request, "params"), "arguments"));
            if (!repeats(request, "id")) reply->id = id_text(id);
            if (key) refuse_duplicate(reply, key);
            else dispatch(server, reply, request);
        }
    }
    mcp_json_free(request);
}

int serve_stream(const mcp_server *server, std::FILE *in, std::FILE *out, std::size_t max_line) noexcept {
    LineLoop(server, in, out, max_line).run();
    return 0;
}

} // namespace mcp

extern "C" MCP_API int mcp_serve_stdio(const mcp_server *server) noexcept {
    if (!server) return 0;
    return mcp::serve_stream(server, stdin, stdout);
}

extern "C" MCP_API char *mcp_handle(const mcp_server *server, const char *text) noexcept {
    if (!server || !text) return nullptr;
    mcp_reply reply{};
    reply.capturing = 1;
    mcp_buf_init(&reply.capture);
    mcp::handle_request(server, &reply, text);
    char *copy = nullptr;
    if (reply.capture.data) {
        copy = static_cast<char *>(std::malloc(reply.capture.length + 1));
        if (copy) std::memcpy(copy, reply.capture.data, reply.capture.length + 1);
    }
    mcp_buf_free(&reply.capture);
    std::free(reply.id);
    return copy;
}
