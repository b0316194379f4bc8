// Turns the results bench/run collected into one table of ratios, prints it
// and writes it with a short preamble to the given markdown file.
//
//   node bench/table.js RESULTS_DIR CORES OUTPUT.md
//
// Google Benchmark results (medians of the repetitions) and whole-command
// results of bench_pair (medians of the runs and of the pairwise ratios) are
// read from RESULTS_DIR; a row whose
// results are missing reads "not available".
"use strict";
const fs = require("fs");
const path = require("path");
const { execFileSync } = require("child_process");

const [dir, cores, output] = process.argv.slice(2);

// ratio = the alternative's time / tarnwick's time for the same work.
const rows = [
  ...[
    ["1 MiB reply with tool calls", 0],
    ["20 KiB reply", 1],
    ["200-byte SSE chunk", 2],
  ].flatMap(([doc, n]) => [
    { what: `JSON reader, ${doc}`, file: "bench_json", tw: `BM_mcp/doc:${n}`, other: `BM_cjson/doc:${n}`,
      against: "cJSON", target: 2, goal: "≥ 2 (twice as fast)" },
    { what: `JSON reader, ${doc}`, file: "bench_json", tw: `BM_mcp/doc:${n}`, other: `BM_rapidjson/doc:${n}`,
      against: "RapidJSON DOM", target: 0.5, goal: "≥ 0.5 (within 2×)" },
  ]),
  { what: "SSE accumulator, 100000 chunks", file: "bench_sse", tw: "BM_sse_stream", rate: 1e6,
    against: "1 million lines/s on one core", target: 1, goal: "> 1", strict: true },
  { what: "agent turn through curl: `tarnwick -p`", file: "turn", against: "bare `curl` POST of the same body",
    target: 1 / 1.2, goal: "≥ 0.83 (within 1.2×)" },
  { what: "start-up: `tarnwick --version`", file: "version", against: "`node -e` loading the openai client",
    target: 20, goal: "≥ 20" },
  { what: "one-shot run with a tool call", file: "tool_turn",
    against: "`node -e` with the openai client, same requests", target: 20, goal: "≥ 20" },
  { what: "search tool, 20000 files / 200 MiB", file: "search", against: "`grep -rF`, same skips",
    target: 1 / 1.3, goal: "≥ 0.77 (within 1.3×)" },
  { what: "MCP echo calls, one at a time", file: "bench_mcp", tw: "BM_tarnwick_one", other: "BM_sdk_one",
    against: "MCP SDK stdio server", target: 1, goal: "> 1 (ahead)", strict: true },
  { what: "MCP echo calls, 1000 pipelined", file: "bench_mcp", tw: "BM_tarnwick_pipelined",
    other: "BM_sdk_pipelined", against: "MCP SDK stdio server", target: 5, goal: "≥ 5" },
  { what: "session append (fsync'd)", file: "bench_session", tw: "BM_session_append", other: "BM_bare_append",
    against: "open/write/fsync/close loop", target: 1 / 1.1, goal: "≥ 0.91 (within 1.1×)" },
];

function load(file) {
  try {
    return JSON.parse(fs.readFileSync(path.join(dir, `${file}.json`), "utf8"));
  } catch {
    return null;
  }
}

const seconds = { ns: 1e-9, us: 1e-6, ms: 1e-3, s: 1 };

// One Google Benchmark result: median time in seconds and its rates.
function gbench(results, name) {
  const entry = results.benchmarks.find(
    (b) => b.run_name.replace(/\/real_time$/, "") === name && b.aggregate_name === "median");
  if (!entry) return null;
  return { time: entry.real_time * seconds[entry.time_unit], bytes: entry.bytes_per_second,
           items: entry.items_per_second };
}

function shown(m) {
  if (m.bytes) return `${(m.bytes / 1e6).toFixed(0)} MB/s`;
  if (m.items) return m.items >= 1e6 ? `${(m.items / 1e6).toFixed(2)} M/s` : `${(m.items / 1e3).toFixed(1)} k/s`;
  return m.time >= 0.1 ? `${m.time.toFixed(2)} s` : `${(m.time * 1e3).toFixed(1)} ms`;
}

function measure(row) {
  const results = load(row.file);
  if (!results) return null;
  if (results.ratio) { // bench_pair: tarnwick's command is A
    return { tw: { time: results.a.median }, other: { time: results.b.median }, ratio: results.ratio.median };
  }
  const tw = gbench(results, row.tw);
  if (!tw) return null;
  if (row.rate) return { tw, ratio: tw.items / row.rate };
  const other = gbench(results, row.other);
  return other && { tw, other, ratio: other.time / tw.time };
}

const lines = [
  "| measure | tarnwick | compared with | its figure | ratio | target | |",
  "|---|---|---|---|---|---|---|",
];
for (const row of rows) {
  const m = measure(row);
  if (!m) {
    lines.push(`| ${row.what} | not available | ${row.against} | | | ${row.goal} | |`);
    continue;
  }
  const holds = row.strict ? m.ratio > row.target : m.ratio >= row.target;
  lines.push(`| ${row.what} | ${shown(m.tw)} | ${row.against} | ${m.other ? shown(m.other) : ""} | ` +
             `${m.ratio.toFixed(2)} | ${row.goal} | ${holds ? "holds" : "short"} |`);
}
const table = lines.join("\n");
console.log(table);

let commit = "";
try {
  commit = execFileSync("git", ["-C", path.dirname(output), "rev-parse", "--short", "HEAD"], { encoding: "utf8" }).trim();
} catch {}
const date = new Date().toISOString().slice(0, 16).replace("T", " ");
fs.writeFileSync(output, `# Benchmarks

tarnwick's hot paths against what people would use instead, measured in one
run of \`make bench\` (\`sh bench/run BUILD_DIR\`) on a machine with ${cores} cores,
${date} UTC${commit ? `, commit ${commit}` : ""}.

The machines are shared and noisy, so read the ratios: the absolute figures
only say what this machine did at the time. **ratio** is the alternative's
time divided by tarnwick's for the same work (above 1: tarnwick is faster);
for the stream accumulator it is the measured rate over the target rate.
In-process figures are medians of five interleaved repetitions (Google
Benchmark). Whole commands run in turn with their alternative, 10 to 40
pairs after a warm-up, and their ratio is the median of the pairwise ratios
(bench/pair.cpp).

${table}

How each row is measured:
- JSON reader: \`mcp_parse\` and \`mcp_json_free\` against \`cJSON_Parse\` and
  \`cJSON_Delete\` and a RapidJSON \`Document::Parse\`, on the same generated
  bytes: a chat-completions reply (answer text with escapes, write calls with
  escaped file contents, per-token log probabilities), a 20 KiB one, and one
  streamed chunk.
- SSE accumulator: \`tw_sse_new\`, \`tw_sse_line\` for every line of a recorded
  stream of 100000 chunks (content deltas, then four tool calls in argument
  fragments; blank separator lines included), \`tw_sse_finish\`, counted in
  chunks per second.
- Agent turn: \`tarnwick -p hello --no-config\` against the loopback
  endpoint (bench/endpoint.cpp), against curl posting the request body
  tarnwick sent, with the same options.
- Start-up and one-shot run: \`tarnwick --version\` against node loading and
  constructing the openai client; \`tarnwick -p\` with one echo tool call
  (two requests) against \`node -e\` with the openai client sending the same
  first request, answering the call and sending the second.
- Search: the search tool as a command (bench/search.cpp) against
  \`grep -rF --exclude-dir=.git --exclude-dir=node_modules\` on a generated
  tree of 20000 files and about 200 MiB with a dozen hits.
- MCP: one client on one connection calling the echo tool of tarnwick's TCP
  server and of the MCP TypeScript SDK's stdio server (bench/node/echo-server.js),
  one call per round trip, and 1000 calls written before the first reply is
  read.
- Session append: \`tw_session_append\` of a tool observation against open,
  write, fsync and close of the same record.
`);
