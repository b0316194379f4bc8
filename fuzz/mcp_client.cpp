// Fuzzing what the MCP client reads from outside: a server file (any text
// as mcp.json) and a tools/call result (the same text as the reply's
// result). A file either declares servers that can be started or fails
// with one line naming it; a result always renders.
#include <string>
#include <vector>

#include "fuzz/support.hpp"
#include "fuzz/targets.hpp"
#include "mcpclient/config.hpp"
#include "mcpclient/render.hpp"
#include "platform/json.hpp"
#include "platform/owned_buf.hpp"

int fuzz_mcp_client(const uint8_t *data, size_t size) {
    using twfuzz::require;
    const std::string text = twfuzz::text_of(data, size);
    std::vector<tw::mcpc::ServerSetup> servers;
    tw::OwnedBuf err;
    if (tw::mcpc::read_servers("F", text.c_str(), servers, err.get()) == 0) {
        for (const auto &s : servers) require(s.http ? !s.url.empty() : !s.command.empty(), "a server can be reached");
    } else {
        std::string said = err.c_str();
        require(said.rfind("mcp: F: ", 0) == 0, "a failure names the file");
        require(servers.empty(), "a failed file declares nothing");
    }
    tw::JsonTree tree(mcp_parse(text.c_str()));
    std::string shown;
    tw::mcpc::render_result(tree.get(), shown);
    require(!tree || tree->kind != MCP_OBJECT || mcp_arg_bool(tree.get(), "isError", 0) != 1 || shown.rfind("error", 0) == 0,
            "a failed call reads as an error");
    return 0;
}
