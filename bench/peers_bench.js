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
const { execFileSync, spawnSync } = require('node:child_process');
const { parseArgs } = require('node:util');

const root = path.join(__dirname, '..');
const { values, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    runs: { type: 'string', default: '7' },
    cores: { type: 'string', default: '2,all' },
  },
});
const runs = Number(values.runs);
const allCores = os.availableParallelism();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const quote = (s) => `'${s.replace(/'/g, "'\\''")}'`;

function monorepoTree() {
  const dir = path.join(__dirname, '.trees', 'monorepo');
  if (!fs.existsSync(dir)) {
    fs.mkdirSync(path.dirname(dir), { recursive: true });
    process.stderr.write(`making the monorepo tree in ${dir} ...\n`);
    execFileSync(process.execPath, [path.join(__dirname, 'make_tree.js'), dir],
      { stdio: ['ignore', 'ignore', 'inherit'] });
  }
  return dir;
}

// A copy of `tree` whose files git tracks (for `git ls-files`), made once.
function trackedCopy(tree) {
  if (spawnSync('git', ['-C', tree, 'ls-files', '--error-unmatch', '.'], { stdio: 'ignore' })
    .status === 0) {
    return tree;
  }
  const copy = `${tree}.tracked`;
  if (!fs.existsSync(path.join(copy, '.git', 'index'))) {
    process.stderr.write(`making a tracked copy of ${tree} in ${copy} ...\n`);
    fs.rmSync(copy, { recursive: true, force: true });
    execFileSync('cp', ['-a', tree, copy]);
    execFileSync('sh', ['-c', 'git init -q . 2>/dev/null; git add -A'], { cwd: copy });
  }
  return copy;
}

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
  const threads = cores === 'all' ? allCores : Number(cores);
  const pin = cores === 'all' ? [] : ['taskset', '-c', `0-${threads - 1}`];
  const env = { ...process.env, TREESUM_NUM_THREADS: String(threads) };
  const table = rows(threads);
  const times = Object.fromEntries(table.map(([key]) => [key, []]));
  const lines = {};
  for (let run = -1; run < runs; run++) {
    for (const [key, , command] of table) {
      // The warm-up run counts the output; the timed ones throw it away.
      const shell = run < 0 ? command : `${command} >/dev/null`;
      const argv = [...pin, 'sh', '-c', shell];
      const start = process.hrtime.bigint();
      const result = spawnSync(argv[0], argv.slice(1), {
        cwd: tree, env, maxBuffer: 1 << 30, stdio: ['ignore', run < 0 ? 'pipe' : 'ignore', 'pipe'],
      });
      const ms = Number(process.hrtime.bigint() - start) / 1e6;
      if (result.status !== 0) throw new Error(`${command} failed: ${result.stderr}`);
      if (run < 0) lines[key] = result.stdout.toString().split('\n').filter(Boolean).length;
      else times[key].push(ms);
    }
  }
  const medians = Object.fromEntries(Object.entries(times).map(([k, v]) => [k, median(v)]));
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
