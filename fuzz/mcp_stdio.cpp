// Fuzzing the stdio MCP server's line loop: any byte stream as its standard
// input, with lines bounded small so the skimming of over-long ones is
// reached. Every line it writes must read back as a JSON-RPC reply, and an
// over-long line must be answered (with its id, when one shows) and not stop
// the lines after it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/support.hpp"
#include "fuzz/targets.hpp"
#include "libmcp.h"
#include "libmcp/server.hpp"
#include "platform/json.hpp"

namespace {

using twfuzz::require;

void echo(mcp_reply *reply, const mcp_json *arguments, void *) {
    mcp_reply_text(reply, mcp_arg_string(arguments, "text"));
}

const mcp_tool tools[] = {{"echo", "Says the text back.", nullptr, echo}};
const mcp_server server = {"fuzz", nullptr, tools, 1, nullptr};

constexpr std::size_t max_line = 256;

std::string served(std::string_view input) {
    std::string in(input);
    std::FILE *from = fmemopen(in.data(), in.size(), "r");
    char *written = nullptr;
    size_t size = 0;
    std::FILE *to = open_memstream(&written, &size);
    require(to && (from || in.empty()), "the streams open");
    if (from) mcp::serve_stream(&server, from, to, max_line);
    if (from) std::fclose(from);
    std::fclose(to);
    std::string out(written, size);
    std::free(written);
    return out;
}

} // namespace

int fuzz_mcp_stdio(const uint8_t *data, size_t size) {
    // The stream, then a line longer than the bound, then a ping: both must
    // be answered, whatever came before.
    std::string input(reinterpret_cast<const char *>(data), size);
    input += "\n{\"pad\":\"" + std::string(max_line, 'x') + "\",\"id\":\"long\"}\n";
    input += "{\"id\":\"last\",\"method\":\"ping\"}\n";
    const std::string written = served(input);
    std::string_view out = written;
    std::string ids[2]; // of the last two replies
    while (!out.empty()) {
        std::size_t lf = out.find('\n');
        require(lf != std::string_view::npos, "every reply ends with a line feed");
        const std::string line(out.substr(0, lf));
        out.remove_prefix(lf + 1);
        tw::JsonTree reply(mcp_parse(line.c_str()));
        require(reply && (mcp_arg(reply.get(), "result") || mcp_arg(reply.get(), "error")),
                "a reply reads back as JSON-RPC");
        const char *id = mcp_arg_string(reply.get(), "id");
        ids[0] = ids[1];
        ids[1] = id ? id : "";
    }
    require(ids[0] == "long", "an over-long line is answered with its id");
    require(ids[1] == "last", "the line after an over-long one is answered");
    return 0;
}
