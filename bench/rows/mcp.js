// The MCP servers against the MCP TypeScript SDK's, on the same transport.
const sdk = `MCP SDK ${require("../node/package.json").dependencies["@modelcontextprotocol/sdk"]}`;
const transports = [
  { name: "TCP", key: "tcp", against: `${sdk} server on a TCP socket (bench/node/echo-server-tcp.js)` },
  { name: "stdio", key: "stdio", against: `${sdk} stdio server (bench/node/echo-server.js)` },
];
const ahead = { target: 1, goal: "> 1 (ahead)", strict: true };
const triple = { target: 3, goal: "≥ 3" };
// The goals the speed work set: at 64 clients three times the SDK over TCP,
// and three times its stdio server on pipelined calls.
const goal = (transport, mode, clients) =>
  (transport === "tcp" && clients === 64) || (transport === "stdio" && mode === "pipelined") ? triple : ahead;

module.exports = {
  rows: transports.flatMap(({ name, key, against }) => [
    ...[1, 16, 64].flatMap((clients) => [
      ["one", "one echo call at a time"],
      ["pipelined", "1000 echo calls pipelined"],
    ].map(([mode, calls]) => ({
      what: `MCP ${name}, ${clients} client${clients > 1 ? "s" : ""}, ${calls}${clients > 1 ? " each" : ""}`,
      file: "bench_mcp",
      tw: `BM_tarnwick_${key}_${mode}/clients:${clients}`, other: `BM_sdk_${key}_${mode}/clients:${clients}`,
      against, ...goal(key, mode, clients),
    }))),
    ...(key === "tcp" ? [{ what: "MCP TCP, time to first reply, 64 clients connecting at once", file: "bench_mcp",
      tw: "BM_tarnwick_tcp_first_reply", other: "BM_sdk_tcp_first_reply", against, within: 0.1,
      goal: "under 0.1 s" }] : []),
    { what: `MCP ${name}, peak RSS of ${key === "tcp" ? "the server" : "one server process"}, 64 clients`,
      file: "bench_mcp", tw: `BM_tarnwick_${key}_pipelined/clients:64`, other: `BM_sdk_${key}_pipelined/clients:64`,
      memory: true, against, target: 1, goal: "> 1 (smaller)", strict: true },
  ]),
  how: `MCP: the echo tool called with a 24-byte text, by 1, 16 and 64 clients
  at once (bench/mcp.cpp, a few threads of one program, each polling its
  clients), each making one call per round trip or writing 1000 calls before
  it reads a reply; the ratio is one of calls per second. Over TCP \`tarnwick
  --no-config --mcp\` against the SDK's \`McpServer\` behind a small line
  transport on each accepted socket (its own \`ReadBuffer\` and
  \`serializeMessage\`), each client on its own connection; over stdio
  \`tarnwick --no-config --mcp-stdio\` against the SDK's stdio server, one
  server process per client. Time to first reply: from the first of 64
  clients connecting to the running TCP server until each has its initialize
  reply. Peak RSS: the largest resident size (VmHWM) a server process reached
  in the run up to 64 clients making 1000 pipelined calls each; for stdio
  the largest of the 64 processes.`,
  limits: `how long a stdio server takes to start (see the start-up rows);
  calls that take time (an echo is answered at once; both servers run calls
  one after another, and tarnwick's stdio server writes the replies to what
  arrived together, so a slow call also holds those before it); larger
  payloads; clients on another machine; many more than 64 connections; the
  SDK's Streamable HTTP transport. With many clients calling one at a time
  the clients' threads share the machine with the servers, so those rows are
  the lower of what server and clients manage.`,
};
