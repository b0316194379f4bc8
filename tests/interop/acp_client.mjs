// The official Agent Client Protocol client (the TypeScript SDK's client-side
// connection) driving `tarnwick --acp` the way an editor does. Prints one
// JSON line with what it saw, for acp_test.cpp to check.
//   node acp_client.mjs TARNWICK_ARGS_JSON WORKDIR [EDITOR_FILES]
// With EDITOR_FILES the client offers fs/read_text_file and
// fs/write_text_file and serves them from an in-memory buffer.
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const [argsJson, workdir, editorFiles] = process.argv.slice(2);
const args = JSON.parse(argsJson);

// What the editor's buffers hold, by path, when it serves the files.
const buffers = new Map();
const fsCalls = [];

function startAgent() {
    const child = spawn(args[0], args.slice(1), { cwd: workdir, stdio: ["pipe", "pipe", "inherit"] });
    const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
    return { child, stream };
}

// Every update per session in arrival order, and the permission answers
// queued by the scenario.
const updates = [];
const permissionAnswers = [];
const permissionRequests = [];
let onUpdate = () => {};

function clientApp() {
    return acp
        .client()
        .onNotification("session/update", (cx) => {
            updates.push(cx.params.update);
            onUpdate(cx.params);
        })
        .onRequest("session/request_permission", (cx) => {
            permissionRequests.push({ title: cx.params.toolCall.title, options: cx.params.options.map((o) => o.kind) });
            const choice = permissionAnswers.shift() ?? "cancelled";
            if (choice === "cancelled") return { outcome: { outcome: "cancelled" } };
            return { outcome: { outcome: "selected", optionId: cx.params.options.find((o) => o.kind === choice).optionId } };
        })
        .onRequest("fs/read_text_file", (cx) => {
            fsCalls.push("read " + cx.params.path);
            if (!buffers.has(cx.params.path)) throw acp.RequestError.resourceNotFound(cx.params.path);
            return { content: buffers.get(cx.params.path) };
        })
        .onRequest("fs/write_text_file", (cx) => {
            fsCalls.push("write " + cx.params.path);
            buffers.set(cx.params.path, cx.params.content);
            return {};
        });
}

function text(kind, from) {
    return updates.slice(from).filter((u) => u.sessionUpdate === kind).map((u) => u.content.text).join("");
}

async function prompt(agent, sessionId, words) {
    const from = updates.length;
    const reply = await agent.request("session/prompt", { sessionId, prompt: [{ type: "text", text: words }] });
    const calls = updates.slice(from).filter((u) => u.sessionUpdate === "tool_call" || u.sessionUpdate === "tool_call_update");
    return { stopReason: reply.stopReason, answer: text("agent_message_chunk", from), thought: text("agent_thought_chunk", from), chunks: updates.slice(from).filter((u) => u.sessionUpdate === "agent_message_chunk").length, calls };
}

const seen = {};
const capabilities = editorFiles ? { fs: { readTextFile: true, writeTextFile: true } } : {};
if (editorFiles) buffers.set(workdir + "/note.txt", "editor buffer\n");

// The first agent: a conversation with streamed answers, permissions both
// ways and a cancel while a command runs.
{
    const { child, stream } = startAgent();
    const connection = clientApp().connect(stream);
    const agent = connection.agent;
    const init = await agent.request("initialize", { protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: capabilities });
    seen.init = { protocolVersion: init.protocolVersion, loadSession: init.agentCapabilities.loadSession, agent: init.agentInfo.name };
    const session = await agent.request("session/new", { cwd: workdir, mcpServers: [] });
    seen.sessionId = session.sessionId;
    seen.modes = session.modes.availableModes.map((m) => m.id);
    seen.hello = await prompt(agent, session.sessionId, "hello");
    permissionAnswers.push("allow_once");
    seen.allowed = await prompt(agent, session.sessionId, "write note");
    permissionAnswers.push("reject_once");
    seen.rejected = await prompt(agent, session.sessionId, "write note again");
    // The second session brings an MCP server of the editor's: tarnwick's own tools.
    const editorServer = { name: "ed", command: args[0], args: ["--mcp-stdio", "--no-config"], env: [] };
    const other = await agent.request("session/new", { cwd: workdir, mcpServers: [editorServer] });
    seen.other = await prompt(agent, other.sessionId, "count");
    permissionAnswers.push("allow_always");
    seen.editorTool = await prompt(agent, other.sessionId, "mcp echo");
    // Allowed for good: the second call is not asked about.
    seen.editorToolAgain = await prompt(agent, other.sessionId, "mcp echo");
    permissionAnswers.push("allow_once");
    // The cancel goes once the command is running; the answer is timed.
    let cancelledAt = 0;
    onUpdate = (n) => {
        if (n.update.sessionUpdate === "tool_call_update" && n.update.status === "in_progress" && !cancelledAt) {
            cancelledAt = Date.now();
            agent.notify("session/cancel", { sessionId: n.sessionId });
        }
    };
    seen.cancelled = await prompt(agent, session.sessionId, "run slow");
    seen.cancelMs = Date.now() - cancelledAt;
    onUpdate = () => {};
    // The modes decide without asking: plan refuses the write, auto runs it.
    await agent.request("session/set_mode", { sessionId: session.sessionId, modeId: "plan" });
    seen.planned = await prompt(agent, session.sessionId, "write note again");
    await agent.request("session/set_mode", { sessionId: session.sessionId, modeId: "auto" });
    seen.auto = await prompt(agent, session.sessionId, "write note again");
    seen.looped = await prompt(agent, session.sessionId, "loop");
    seen.refused = await prompt(agent, session.sessionId, "refuse");
    seen.permissions = permissionRequests;
    connection.close();
    child.stdin.end();
    seen.exit = await new Promise((resolve) => child.on("exit", (code) => resolve(code)));
}

// A second agent loads the first one's session and replays it.
{
    const { child, stream } = startAgent();
    const connection = clientApp().connect(stream);
    const agent = connection.agent;
    await agent.request("initialize", { protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: capabilities });
    const from = updates.length;
    await agent.request("session/load", { sessionId: seen.sessionId, cwd: workdir, mcpServers: [] });
    seen.replayed = updates.slice(from).map((u) => u.sessionUpdate + ":" + u.content.text);
    seen.after = await prompt(agent, seen.sessionId, "hello");
    connection.close();
    child.stdin.end();
    await new Promise((resolve) => child.on("exit", resolve));
}

seen.fsCalls = fsCalls;
seen.buffer = buffers.get(workdir + "/note.txt") ?? null;
process.stdout.write(JSON.stringify(seen) + "\n");
