// The MCP server against the MCP TypeScript SDK's.
module.exports = {
  rows: [
    { what: "MCP echo calls, one at a time", file: "bench_mcp", tw: "BM_tarnwick_one", other: "BM_sdk_one",
      against: "MCP SDK stdio server", target: 1, goal: "> 1 (ahead)", strict: true },
    { what: "MCP echo calls, 1000 pipelined", file: "bench_mcp", tw: "BM_tarnwick_pipelined",
      other: "BM_sdk_pipelined", against: "MCP SDK stdio server", target: 5, goal: "≥ 5" },
  ],
  how: `MCP: one client on one connection calling the echo tool of tarnwick's TCP
  server and of the MCP TypeScript SDK's stdio server (bench/node/echo-server.js),
  one call per round trip, and 1000 calls written before the first reply is
  read.`,
};
