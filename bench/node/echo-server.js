// The official MCP TypeScript SDK's stdio server with the echo tool, for
// the stdio rows of the MCP benchmark.
const { StdioServerTransport } = require("@modelcontextprotocol/sdk/server/stdio.js");
const { echoServer } = require("./echo-tool.js");

echoServer().connect(new StdioServerTransport());
