// Whole runs of the executable against curl and node doing the same.
module.exports = {
  rows: [
    { what: "agent turn through curl: `tarnwick -p`", file: "turn", against: "bare `curl` POST of the same body",
      target: 0.8, goal: "≥ 0.8 (within 1.25×)" },
    { what: "the same turn without transcript or run log (HOME empty)", file: "turn_unrecorded",
      against: "bare `curl` POST of the same body", goal: "none: what keeping them costs" },
    { what: "floor: a program that only starts curl", file: "spawn_only",
      against: "bare `curl` POST of the same body", goal: "none: the design's floor" },
    { what: "start-up: `tarnwick --version`", file: "version", against: "`node -e` loading the openai client",
      target: 20, goal: "≥ 20" },
    { what: "start-up to the request: `tarnwick -p` with a user's configuration and a plugin", file: "startup",
      against: "`node -e` loading the openai client", target: 20, goal: "≥ 20" },
    { what: "one-shot run with a tool call", file: "tool_turn",
      against: "`node -e` with the openai client, same requests", target: 20, goal: "≥ 20" },
  ],
  how: `Agent turn: \`tarnwick -p hello --no-config\` against the loopback
  endpoint (bench/endpoint.cpp), against curl posting the request body
  tarnwick sent, with the same options; once more with HOME empty, so that
  no transcript and no run log are kept (the turn then waits for no flush
  to stable storage). The floor row is
  bench/spawn_only.cpp, which does nothing but start that same curl the way
  tarnwick does (platform/run.hpp) and read its output: what is left between
  the two rows is tarnwick's own work.
- Start-up: \`tarnwick --version\` against node loading and constructing the
  openai client. Start-up to the request: \`tarnwick -p hello\` reading a
  configuration file (endpoint, model, key variable, steps, theme, the example
  plugin), registering the tools, loading the plugin, opening the run log and
  a new session with its transcript, building the request and writing its
  files, then starting curl, which is a stub first on PATH
  (bench/stub_curl.cpp) that answers at once; the answer is taken and written
  to the transcript as after a real request.
- One-shot run: \`tarnwick -p\` with one echo tool call (two requests) against
  \`node -e\` with the openai client sending the same first request, answering
  the call and sending the second.`,
  limits: `the network (everything is on 127.0.0.1, with an endpoint that
  answers at once); TLS; streamed replies; MCP servers named in an mcp.json
  (none is configured, so none is started); node's own request on the
  start-up rows, which construct the client and stop.`,
};
