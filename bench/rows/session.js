// The session store's durable append against a bare loop.
module.exports = {
  rows: [
    { what: "session append (fsync'd)", file: "bench_session", tw: "BM_session_append", other: "BM_bare_append",
      against: "open/write/fsync/close loop", target: 1 / 1.1, goal: "≥ 0.91 (within 1.1×)" },
  ],
  how: `Session append: \`tw_session_append\` of a tool observation against open,
  write, fsync and close of the same record.`,
};
