// The search tool against grep.
module.exports = {
  rows: [
    { what: "search tool, 20000 files / 200 MiB", file: "search", against: "`grep -rF`, same skips",
      target: 1 / 1.3, goal: "≥ 0.77 (within 1.3×)" },
  ],
  how: `Search: the search tool as a command (bench/search.cpp) against
  \`grep -rF --exclude-dir=.git --exclude-dir=node_modules\` on a generated
  tree of 20000 files and about 200 MiB with a dozen hits.`,
};
