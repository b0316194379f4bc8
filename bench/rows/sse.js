// The stream accumulator against a fixed rate.
module.exports = {
  rows: [
    { what: "SSE accumulator, 100000 chunks", file: "bench_sse", tw: "BM_sse_stream", rate: 1e6,
      against: "1 million lines/s on one core", target: 1, goal: "> 1", strict: true },
  ],
  how: `SSE accumulator: \`tw_sse_new\`, \`tw_sse_line\` for every line of a recorded
  stream of 100000 chunks (content deltas, then four tool calls in argument
  fragments; blank separator lines included), \`tw_sse_finish\`, counted in
  chunks per second.`,
};
