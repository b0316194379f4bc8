// The echo tool on the official MCP TypeScript SDK over TCP, for the TCP
// rows of the MCP benchmark. The SDK has no TCP transport, so this is the
// smallest one: messages one per line on a socket, framed by the SDK's own
// ReadBuffer and serializeMessage, one SDK server per connection. Listens on
// a free loopback port and prints it on standard output.
const net = require("net");
const { ReadBuffer, serializeMessage } = require("@modelcontextprotocol/sdk/shared/stdio.js");
const { echoServer } = require("./echo-tool.js");

class SocketTransport {
  constructor(socket) {
    this.socket = socket;
    this.buffer = new ReadBuffer();
  }

  async start() {
    this.socket.on("data", (chunk) => {
      this.buffer.append(chunk);
      for (;;) {
        let message;
        try {
          message = this.buffer.readMessage();
        } catch (error) {
          this.onerror?.(error);
          continue;
        }
        if (message === null) break;
        this.onmessage?.(message);
      }
    });
    this.socket.on("error", (error) => this.onerror?.(error));
    this.socket.on("close", () => this.onclose?.());
  }

  send(message) {
    return new Promise((resolve) => {
      if (this.socket.write(serializeMessage(message))) resolve();
      else this.socket.once("drain", resolve);
    });
  }

  async close() {
    this.socket.destroy();
  }
}

const listener = net.createServer({ noDelay: true }, (socket) => {
  echoServer().connect(new SocketTransport(socket));
});
listener.listen(0, "127.0.0.1", () => console.log(listener.address().port));
