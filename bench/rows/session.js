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
  for the transcript (three records, one write each, and their flush) is on
  the measured path; against writing the same three lines with one write
  and one fdatasync.`,
  limits: `how a real turn spreads the flushes: through curl, the records
  written before a request are flushed while curl runs, and only the last
  flush is on the turn's path; the scripted transport starts no child, so
  here all three records are flushed once, at the end. The agent loop's own
  work is on tarnwick's side.`,
};
