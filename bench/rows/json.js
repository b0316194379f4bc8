// The JSON reader against the common C and C++ readers.
module.exports = {
  rows: [
    ["1 MiB reply with tool calls", 0],
    ["20 KiB reply", 1],
    ["200-byte SSE chunk", 2],
  ].flatMap(([doc, n]) => [
    { what: `JSON reader, ${doc}`, file: "bench_json", tw: `BM_mcp/doc:${n}`, other: `BM_cjson/doc:${n}`,
      against: "cJSON", target: 2, goal: "≥ 2 (twice as fast)" },
    { what: `JSON reader, ${doc}`, file: "bench_json", tw: `BM_mcp/doc:${n}`, other: `BM_rapidjson/doc:${n}`,
      against: "RapidJSON DOM", target: 0.5, goal: "≥ 0.5 (within 2×)" },
  ]),
  how: `JSON reader: \`mcp_parse\` and \`mcp_json_free\` against \`cJSON_Parse\` and
  \`cJSON_Delete\` and a RapidJSON \`Document::Parse\`, on the same generated
  bytes: a chat-completions reply (answer text with escapes, write calls with
  escaped file contents, per-token log probabilities), a 20 KiB one, and one
  streamed chunk.`,
};
