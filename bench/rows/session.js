// The session store's durable writes against the bare system calls.
module.exports = {
  rows: [
    { what: "session append (flushed)", file: "bench_session", tw: "BM_session_append", other: "BM_bare_append",
      against: "open/write/fsync/close loop", target: 1 / 1.1, goal: "≥ 0.91 (within 1.1×)" },
    { what: "a turn's transcript: user, tool observation, answer", file: "bench_session", tw: "BM_turn_records",
      other: "BM_bare_turn", against: "the three lines in one write and one fdatasync per turn",
      target: 1 / 1.1, goal: "≥ 0.91 (within 1.1×)" },
  ],
  how: `Session append: \`tw_session_append\` of a tool observation against open,
  write, fsync and close of the same record. A turn's transcript:
  \`tw_agent_run\` with a session over the scripted transport, which asks
  for the echo tool and then answers at once, so everything the loop does
  for the transcript (three records, their flushes) is on the measured path;
  against writing the same three lines with one write and one fdatasync.`,
  limits: `the flush of the records written before a request, which in a real
  turn runs on a helper thread while curl waits for the model (the scripted
  transport answers at once, so here that flush is still running when the
  next one is due); the agent loop's own work is included on tarnwick's side.`,
};
