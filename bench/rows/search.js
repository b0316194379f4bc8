// The search tool against grep and ripgrep, on a tree of small files and on
// one of system files beside large ones.
const trees = [
  ["small", "20000 small files, 200 MiB"],
  ["mixed", "/usr/include + /usr/share/doc copy, 40 files of 1-4 MiB"],
];
module.exports = {
  rows: trees.flatMap(([tree, input]) => [
    { what: `search tool, ${input}`, file: `search_${tree}_grep`,
      against: "`grep -rFa`, same skips; no size, depth or hit limit (none reached)", target: 1, goal: "≥ 1" },
    { what: `search tool, ${input}`, file: `search_${tree}_rg`,
      against: "`rg -F`, same skips, size and depth limits; no hit limit (none reached)",
      target: 1 / 1.5, goal: "≥ 0.67 (within 1.5×)" },
  ]),
  how: `Search: the search tool as a command (bench/search.cpp: one process,
  one call) against \`grep -rFa --exclude-dir=.git --exclude-dir=node_modules\`
  and \`rg -F --no-config --text --no-ignore --hidden -g '!.git'
  -g '!node_modules' --max-filesize 4194304 --max-depth 13\` (Debian's
  ripgrep, with its default of up to 12 threads; the tool uses up to 8,
  grep one), all under LC_ALL=C, so every side reads bytes as bytes, binary
  files as text, and skips the same folders. Two trees: a generated one of
  20000 files of 2 to 18 KiB (about 200 MiB, a dozen hits, more in .git and
  node_modules), and a copy of this machine's /usr/include and
  /usr/share/doc beside 40 generated files of 1 to 4 MiB (about 100 MiB),
  eight of them with a hit. The copy holds regular files only, none larger
  than the 4 MiB the tool reads and none deeper than its 12 levels, so
  grep's lack of a size and a depth limit changes nothing, and no tree holds
  the 100 hits at which the tool stops (grep and rg can only stop per file).`,
  limits: `a cold page cache (every run after the warm-up reads cached files);
  searches that reach the size, depth or hit limit; symbolic links (grep -r
  and rg skip them, the tool follows links to files); patterns with many hits
  per file; regular expressions, which the tool does not have.`,
};
