#!/usr/bin/env node
// The figures of the README: treesum's command and library against the tools a user would reach
// for instead (ripgrep, fd, globby, fast-glob, git, xxhsum), in one run, at 2 cores and at all
// cores, each peer as a ratio to the treesum row that answers the same question.
//
//   node bench/peers_bench.js [TREE] [--runs R] [--cores 2,all]
//
// TREE defaults to the monorepo tree of make_tree.js (made on first use in bench/.trees). Every
// figure is a whole process (start-up included, warm cache, after one warm-up run that also
// counts its output); the runs of the different commands are interleaved, so that the drift of
// a shared machine hits them alike. "2 cores" runs every process under `taskset -c 0,1` with 2
// threads; "all" uses every processor. Prints a Markdown table of medians.
// Needs: build/treesum and build/treesum.node (node scripts/build.js), `npm install --prefix
// bench` (globby, fast-glob), ripgrep, fd (Debian's fd-find: `fdfind`), xxhsum, git.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { root, quote, pinning, monorepoTree, trackedCopy, interleaved } = require('./common');

const { values, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    runs: { type: 'string', default: '7' },
    cores: { type: 'string', default: '2,all' },
  },
});
const runs = Number(values.runs);

const tree = positionals[0] ? path.resolve(positionals[0]) : monorepoTree();
const tracked = trackedCopy(tree);
const cli = quote(path.join(root, 'build', 'treesum'));
const node = quote(process.execPath);
const modules = path.join(__dirname, 'node_modules');
for (const needed of [path.join(root, 'build', 'treesum'), path.join(root, 'build', 'treesum.node'),
  path.join(modules, 'globby'), path.join(modules, 'fast-glob')]) {
  if (!fs.existsSync(needed)) throw new Error(`${needed} is missing (see the header of this file)`);
}

// A Node.js process that runs one listing call and prints one path a line.
const nodeList = (code) => `${node} -e ${quote(`(async () => {
  const list = await (${code});
  process.stdout.write(list.join('\\n') + '\\n');
})()`)}`;

// [key, label, command, key of the treesum row it is compared with]; `threads` is filled in.
function rows(threads) {
  const index = JSON.stringify(path.join(root, 'index.js'));
  return [
    ['node', '`node -e 0` (the start-up in each Node.js row)', `${node} -e 0`],
    ['glob', '`treesum glob`', `${cli} glob -j${threads}`],
    ['lib', "`glob([])` (Node.js process)",
      nodeList(`require(${index}).glob([], { concurrency: ${threads} })`), 'glob'],
    ['rg', "`rg --files --hidden -g '!.git'`",
      `rg --files --hidden -g '!.git' -j ${threads}`, 'glob'],
    ['fd', '`fd --type f --hidden --exclude .git`',
      `fdfind --type f --hidden --exclude .git -j ${threads}`, 'glob'],
    ['globby', "globby `('**', { dot: true, gitignore: true, ignore: ['.git/**'] })`",
      nodeList(`import(${JSON.stringify(path.join(modules, 'globby', 'index.js'))})` +
        ".then((m) => m.globby('**', { dot: true, gitignore: true, ignore: ['.git/**'] }))"), 'glob'],
    ['all', "`treesum glob '**/*'` (ignore files outranked)", `${cli} glob -j${threads} '**/*'`],
    ['fastGlob', "fast-glob `('**', { dot: true, ignore: ['.git/**'] })` (reads no ignore file)",
      nodeList(`require(${JSON.stringify(path.join(modules, 'fast-glob'))})` +
        "('**', { dot: true, ignore: ['.git/**'] })"), 'all'],
    ['git', '`treesum hash-git`', `${cli} hash-git -j${threads}`],
    ['lsFiles', '`git ls-files \\| git hash-object --stdin-paths` (the tree tracked)',
      `cd ${quote(tracked)} && git ls-files | git hash-object --stdin-paths`, 'git'],
    ['xxh3', '`treesum hash-xxh3`', `${cli} hash-xxh3 -j${threads}`],
    ['xxhsum', "`rg --files --hidden -g '!.git' -0 \\| xargs -0 -P N xxhsum -H3` (N: the cores)",
      `rg --files --hidden -g '!.git' -0 -j ${threads} | xargs -0 -P ${threads} xxhsum -H3`, 'xxh3'],
  ];
}

function measure(cores) {
  const { threads, pin } = pinning(cores);
  const env = { ...process.env, TREESUM_NUM_THREADS: String(threads) };
  const table = rows(threads);
  const { medians, warmup } = interleaved(table.map(([key, , command]) => [key, command]),
    { runs, pin, cwd: tree, env });
  // The warm-up run counts the output.
  const lines = Object.fromEntries(Object.entries(warmup).map(([key, stdout]) =>
    [key, stdout.toString().split('\n').filter(Boolean).length]));
  return { table, medians, lines, threads };
}

const loadBefore = os.loadavg()[0];
const results = values.cores.split(',').map((cores) => measure(cores));
const { table, lines } = results[0];
const heads = results.map(({ threads }) => `${threads} cores`);
console.log(`${tree}: median of ${runs} runs, whole processes, warm cache, ` +
  `${os.cpus()[0].model.trim()}, load average ${loadBefore.toFixed(1)} at the start and ` +
  `${os.loadavg()[0].toFixed(1)} at the end\n`);
console.log(`| command | lines | ${heads.map((h) => `${h}, ms | ${h}, ratio`).join(' | ')} |`);
console.log(`|---|---:|${heads.map(() => '---:|---:').join('|')}|`);
for (const [key, label, , reference] of table) {
  const cells = results.map(({ medians }) => {
    const compared = table.some((row) => row[3] === key);
    const ratio = reference ? (medians[key] / medians[reference]).toFixed(2) : compared ? '1' : '';
    return `${medians[key].toFixed(0)} | ${ratio}`;
  });
  console.log(`| ${label} | ${lines[key].toLocaleString('en')} | ${cells.join(' | ')} |`);
}
