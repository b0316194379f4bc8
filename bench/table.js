// Turns the results bench/run collected into one table of ratios, prints it
// and writes it with a short preamble to the given markdown file. The rows
// themselves are in bench/rows, one file per area.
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

// Each area of bench/rows names its rows (ratio = the alternative's time /
// tarnwick's time for the same work), says how they are measured and what
// they leave out.
const areas = ["json", "sse", "turn", "transport", "search", "mcp", "session"].map((area) => require(`./rows/${area}.js`));
const rows = areas.flatMap((area) => area.rows);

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
    (b) => b.run_name.replace(/(\/(iterations|min_time):[\d.]+)*\/(real|manual)_time$/, "") === name &&
      b.aggregate_name === "median");
  if (!entry) return null;
  return { time: entry.real_time * seconds[entry.time_unit], bytes: entry.bytes_per_second,
           items: entry.items_per_second, rss: entry.peak_rss };
}

function shown(m) {
  if (m.bytes) return `${(m.bytes / 1e6).toFixed(0)} MB/s`;
  if (m.items) return m.items >= 1e6 ? `${(m.items / 1e6).toFixed(2)} M/s` : `${(m.items / 1e3).toFixed(1)} k/s`;
  if (m.rss) return `${(m.rss / 1e6).toFixed(1)} MB`;
  return m.time >= 0.1 ? `${m.time.toFixed(2)} s` : `${(m.time * 1e3).toFixed(1)} ms`;
}

function measure(row) {
  const results = load(row.file);
  if (!results) return null;
  if (results.ratio) { // bench_pair: tarnwick's command is A; a row of several requests shows one
    const per = row.per || 1;
    return { tw: { time: results.a.median / per }, other: { time: results.b.median / per },
             ratio: results.ratio.median };
  }
  const tw = gbench(results, row.tw);
  if (!tw) return null;
  if (row.rate) return { tw, ratio: tw.items / row.rate };
  const other = gbench(results, row.other);
  if (!other) return null;
  if (row.memory) return { tw: { rss: tw.rss }, other: { rss: other.rss }, ratio: other.rss / tw.rss };
  return { tw, other, ratio: other.time / tw.time };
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
  // A row with a ceiling holds when tarnwick's time stays under it; a row
  // without a target only informs.
  const holds = row.within ? m.tw.time < row.within : row.strict ? m.ratio > row.target : m.ratio >= row.target;
  const verdict = row.target === undefined && !row.within ? "" : holds ? "holds" : "short";
  lines.push(`| ${row.what} | ${shown(m.tw)} | ${row.against} | ${m.other ? shown(m.other) : ""} | ` +
             `${m.ratio.toFixed(2)} | ${row.goal} | ${verdict} |`);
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
for the stream accumulator it is the measured rate over the target rate,
for peak memory the alternative's over tarnwick's. A target of a time
("under 0.1 s") holds by tarnwick's time alone.
In-process figures are medians of five interleaved repetitions (Google
Benchmark). Whole commands run in turn with their alternative, 10 to 40
pairs after a warm-up, and their ratio is the median of the pairwise ratios
(bench/pair.cpp).

${table}

How each row is measured, and what it leaves out:
${areas.map((area) => `- ${area.how}${area.limits ? `\n  Not measured: ${area.limits}` : ""}`).join("\n")}
`);
