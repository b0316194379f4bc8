// Drives a tarnwick MCP server with the official MCP client: initialize,
// tools/list, then tools/call of echo and read. Prints one JSON line with
// what it saw and exits 0, or prints the failure and exits 1.
//
//   node client.mjs stdio COMMAND [ARG...]   the server is a child process
//   node client.mjs tcp HOST PORT            the server listens on TCP
//
// READ_PATH names the file the read call asks for (its content is printed).
import net from "node:net";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

// The client's transport over a TCP socket: one JSON-RPC message per line,
// as the server frames them.
class SocketTransport {
  constructor(host, port) {
    this.host = host;
    this.port = port;
    this.pending = "";
  }
  start() {
    return new Promise((resolve, reject) => {
      this.socket = net.connect({ host: this.host, port: this.port }, resolve);
      this.socket.setEncoding("utf8");
      this.socket.once("error", reject);
      this.socket.on("data", (chunk) => {
        this.pending += chunk;
        let end;
        while ((end = this.pending.indexOf("\n")) >= 0) {
          const line = this.pending.slice(0, end).replace(/\r$/, "");
          this.pending = this.pending.slice(end + 1);
          if (line.trim()) this.onmessage?.(JSON.parse(line));
        }
      });
      this.socket.on("close", () => this.onclose?.());
    });
  }
  send(message) {
    return new Promise((resolve) => this.socket.write(JSON.stringify(message) + "\n", resolve));
  }
  async close() {
    this.socket?.end();
  }
}

function transportFor(argv) {
  const [mode, ...rest] = argv;
  if (mode === "stdio") return new StdioClientTransport({ command: rest[0], args: rest.slice(1), stderr: "inherit" });
  if (mode === "tcp") return new SocketTransport(rest[0], Number(rest[1]));
  throw new Error("usage: client.mjs stdio COMMAND [ARG...] | tcp HOST PORT");
}

const textOf = (result) => (result.content ?? []).map((c) => c.text ?? "").join("");

try {
  const client = new Client({ name: "tarnwick-interop", version: "1.0.0" });
  await client.connect(transportFor(process.argv.slice(2)));
  const server = client.getServerVersion();
  const { tools } = await client.listTools();
  const echo = await client.callTool({ name: "echo", arguments: { text: "hello from the sdk" } });
  const read = await client.callTool({ name: "read", arguments: { path: process.env.READ_PATH ?? "" } });
  console.log(
    JSON.stringify({
      server: server?.name,
      tools: tools.map((t) => t.name),
      echo: textOf(echo),
      read: textOf(read),
    }),
  );
  await client.close();
  process.exit(0);
} catch (error) {
  console.error(`interop: ${error?.stack ?? error}`);
  process.exit(1);
}
