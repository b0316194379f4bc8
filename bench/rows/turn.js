// Whole runs of the executable against curl and node doing the same.
module.exports = {
  rows: [
    { what: "agent turn through curl: `tarnwick -p`", file: "turn", against: "bare `curl` POST of the same body",
      target: 1 / 1.2, goal: "≥ 0.83 (within 1.2×)" },
    { what: "start-up: `tarnwick --version`", file: "version", against: "`node -e` loading the openai client",
      target: 20, goal: "≥ 20" },
    { what: "one-shot run with a tool call", file: "tool_turn",
      against: "`node -e` with the openai client, same requests", target: 20, goal: "≥ 20" },
  ],
  how: `Agent turn: \`tarnwick -p hello --no-config\` against the loopback
  endpoint (bench/endpoint.cpp), against curl posting the request body
  tarnwick sent, with the same options.
- Start-up and one-shot run: \`tarnwick --version\` against node loading and
  constructing the openai client; \`tarnwick -p\` with one echo tool call
  (two requests) against \`node -e\` with the openai client sending the same
  first request, answering the call and sending the second.`,
};
