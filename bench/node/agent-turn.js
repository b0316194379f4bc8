// One agent turn with the official openai client, as a node-based terminal
// agent runs it: the request tarnwick sent (read from BENCH_REQUEST), the
// tool calls answered by a local echo tool, until the model answers.
// bench/run passes this text to node -e.
const fs = require("fs");
const { OpenAI } = require("openai");

async function turn() {
  const client = new OpenAI({ baseURL: process.env.BENCH_BASE_URL, apiKey: "none", maxRetries: 0 });
  const request = JSON.parse(fs.readFileSync(process.env.BENCH_REQUEST, "utf8"));
  for (let step = 0; step < 8; ++step) {
    const reply = await client.chat.completions.create(request);
    const message = reply.choices[0].message;
    request.messages.push(message);
    if (!message.tool_calls || message.tool_calls.length === 0) {
      console.log(message.content);
      return;
    }
    for (const call of message.tool_calls) {
      const args = JSON.parse(call.function.arguments || "{}");
      request.messages.push({ role: "tool", tool_call_id: call.id, content: String(args.text ?? "") });
    }
  }
  throw new Error("no answer within 8 steps");
}

turn().catch((error) => {
  console.error(error.message);
  process.exit(1);
});
