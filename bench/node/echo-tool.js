// The echo tool tarnwick's MCP servers offer, on a server of the official
// MCP TypeScript SDK: what both SDK peers of the MCP benchmark serve.
const { McpServer } = require("@modelcontextprotocol/sdk/server/mcp.js");
const { z } = require("zod");

exports.echoServer = () => {
  const server = new McpServer({ name: "echo", version: "1.0.0" });
  server.registerTool(
    "echo",
    { description: "Return the argument unchanged.", inputSchema: { text: z.string() } },
    async ({ text }) => ({ content: [{ type: "text", text }] }),
  );
  return server;
};
