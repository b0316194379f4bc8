// A stdio MCP server that misbehaves on purpose, for the cases the official
// servers never show: node mcp_fault_server.mjs MODE [RECORD_FILE]
//   pages   lists its three tools one page at a time
//   silent  never answers tools/call
//   crash   exits with status 3 in the middle of tools/call
//   grow    gains a fourth tool with its first tools/call, and says so
//   stubborn  as silent, and stays on after its input ends and after SIGTERM
// Its process id, then every message it receives, are appended to
// RECORD_FILE when given.
import { appendFileSync } from 'node:fs';
import { createInterface } from 'node:readline';

const [mode, record] = process.argv.slice(2);
const tools = ['first', 'second', 'third'].map((name) => ({
    name,
    description: `the ${name} tool`,
    inputSchema: { type: 'object' },
    annotations: name === 'third' ? { destructiveHint: true } : {},
}));
if (record) appendFileSync(record, `pid ${process.pid}\n`);
if (mode === 'stubborn') {
    process.on('SIGTERM', () => {});
    setInterval(() => {}, 1000);
}
const send = (m) => process.stdout.write(JSON.stringify({ jsonrpc: '2.0', ...m }) + '\n');

createInterface({ input: process.stdin }).on('line', (line) => {
    if (record) appendFileSync(record, line + '\n');
    const m = JSON.parse(line);
    if (m.method === 'initialize') {
        send({ id: m.id, result: { protocolVersion: m.params.protocolVersion, capabilities: { tools: {} },
                                   serverInfo: { name: 'fault', version: '1' } } });
    } else if (m.method === 'tools/list') {
        const page = mode === 'pages' ? Number(m.params?.cursor ?? 0) : 0;
        const shown = mode === 'pages' ? tools.slice(page, page + 1) : tools;
        const more = mode === 'pages' && page + 1 < tools.length;
        send({ id: m.id, result: { tools: shown, ...(more ? { nextCursor: String(page + 1) } : {}) } });
    } else if (m.method === 'tools/call') {
        if (mode === 'crash') {
            process.stderr.write('fault server: crashing on purpose\n');
            process.exit(3);
        }
        if (mode === 'grow' && tools.length === 3) {
            tools.push({ name: 'fourth', description: 'the tool that came later', inputSchema: { type: 'object' },
                         annotations: { readOnlyHint: true } });
            send({ method: 'notifications/tools/list_changed' });
        }
        if (mode !== 'silent' && mode !== 'stubborn') send({ id: m.id, result: { content: [{ type: 'text', text: `ran ${m.params.name}` }] } });
    }
});
