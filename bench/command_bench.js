#!/usr/bin/env node
// The treesum command and the library against the read floor and the shell pipelines a user
// would write instead, side by side in one run, at 2 cores and at all cores, and each target as
// a ratio.
//
//   node bench/command_bench.js [CHECKOUT...] [--runs R] [--cores all|2|2,all] [--no-tree]
//                               [--command FILE] [--floor-tool FILE]
//
// Trees: the monorepo tree of make_tree.js (made on first use in bench/.trees) unless --no-tree,
// and every CHECKOUT given. ripgrep runs with -g '!.git', so that every peer covers the files
// treesum covers (the repository's own objects are none of them). Every figure is a whole process (warm cache, after one warm-up run),
// except the library rows, which time the call inside one Node.js process. "2 cores" runs every
// process under `taskset -c 0,1` with 2 threads; "all" uses every processor. Runs of the
// different commands are interleaved, so that drift of a shared machine hits them alike.
// Needs: build/treesum and build/treesum.node (node scripts/build.js), the read floor tool
// (cmake --preset bench && cmake --build build-bench), ripgrep, xxhsum, git.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { parseArgs: parseOptions } = require('node:util');
const {
  root, allCores, quote, sideBySideOptions, pinning, monorepoTree, trackedCopy, interleaved,
} = require('./common');

function parseArgs(argv) {
  const { values, positionals } = parseOptions({
    args: argv,
    allowPositionals: true,
    options: {
      ...sideBySideOptions(7),
      'floor-tool': { type: 'string', default: path.join(root, 'build-bench', 'read_floor_tool') },
    },
  });
  return {
    runs: Number(values.runs),
    cores: values.cores.split(','),
    tree: !values['no-tree'],
    checkouts: positionals.map((checkout) => path.resolve(checkout)),
    command: path.resolve(values.command),
    floorTool: path.resolve(values['floor-tool']),
  };
}

const args = parseArgs(process.argv.slice(2));

// The library's own calls, timed inside one Node.js process: prints one median per call.
const libraryScript = `
const t = require(process.argv[1]);
const [cwd, threads, runs] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4])];
const options = { cwd, concurrency: threads };
const calls = { glob: () => t.glob([], options), xxh3: () => t.hashGlobXxhash([], options),
                git: () => t.hashGlobGit([], options) };
const times = { glob: [], xxh3: [], git: [] };
for (const name in calls) calls[name]();
for (let r = 0; r < runs; r++) {
  for (const name in calls) {
    const start = process.hrtime.bigint();
    calls[name]();
    times[name].push(Number(process.hrtime.bigint() - start) / 1e6);
  }
}
const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(JSON.stringify(Object.fromEntries(Object.entries(times).map(([k, v]) => [k, median(v)]))));
`;

function measureTree(tree, cores) {
  const { threads, pin } = pinning(cores);
  const env = { ...process.env, TREESUM_NUM_THREADS: String(threads) };
  const tracked = trackedCopy(tree);
  const list = path.join(os.tmpdir(), `treesum-bench-list-${process.pid}`);
  fs.writeFileSync(list, execFileSync(args.command, ['glob', '-0'], { cwd: tree, maxBuffer: 1 << 30 }));
  const files = fs.readFileSync(list).toString().split('\0').filter(Boolean).length;
  const cli = quote(args.command);
  const rows = [
    ['floor', 'read floor (open/read/close of the same files, C)',
      `${quote(args.floorTool)} ${quote(list)} ${threads} 1`],
    ['xxhsum', `rg --files --hidden -0 | xargs -0 -P ${threads} xxhsum -H3`,
      `rg --files --hidden -g '!.git' -0 -j ${threads} | xargs -0 -P ${threads} xxhsum -H3`],
    ['hashObject', `rg --files --hidden -0 | xargs -0 -P ${threads} git hash-object`,
      `rg --files --hidden -g '!.git' -0 -j ${threads} | xargs -0 -P ${threads} git hash-object`],
    ['lsFiles', `git ls-files -z | xargs -0 -P ${threads} git hash-object (tracked copy)`,
      `cd ${quote(tracked)} && git ls-files -z | xargs -0 -P ${threads} git hash-object`],
    ['rg', 'rg --files --hidden', `rg --files --hidden -g '!.git' -j ${threads}`],
    ['xxh3', `treesum hash-xxh3 -j${threads}`, `${cli} hash-xxh3 -j${threads}`],
    ['git', `treesum hash-git -j${threads}`, `${cli} hash-git -j${threads}`],
    ['glob', `treesum glob -j${threads}`, `${cli} glob -j${threads}`],
  ];
  const { medians: m } = interleaved(rows.map(([key, , command]) => [key, command]),
    { runs: args.runs, pin, cwd: tree, env, mayFail: ['xxhsum', 'hashObject'] });
  const node = [process.execPath, '-e', libraryScript, path.join(root, 'index.js'), tree,
    String(threads), String(args.runs)];
  const library = JSON.parse(execFileSync(pin[0] ?? node[0], [...pin.slice(1), ...node].slice(pin.length ? 0 : 1),
    { env }).toString());
  fs.rmSync(list, { force: true });
  return { rows, m, library, files };
}

function report(tree, cores, { rows, m, library, files }) {
  const label = `${path.basename(tree)}, ${cores === 'all' ? `${allCores} cores` : `${cores} cores`}`;
  console.log(`\n${label}: ${files} files, median of ${args.runs} runs (ms)`);
  for (const [key, name] of rows) console.log(`  ${m[key].toFixed(0).padStart(7)}  ${name}`);
  console.log(`  ${library.glob.toFixed(0).padStart(7)}  library glob([]) (the call)`);
  console.log(`  ${library.xxh3.toFixed(0).padStart(7)}  library hashGlobXxhash([]) (the call)`);
  console.log(`  ${library.git.toFixed(0).padStart(7)}  library hashGlobGit([]) (the call)`);
  const two = cores !== 'all';
  const targets = [
    ['treesum hash-xxh3 / read floor', m.xxh3 / m.floor, 1.3],
    ['treesum hash-xxh3 / rg | xargs xxhsum', m.xxh3 / m.xxhsum, two ? 0.7 : 0.6],
    ['treesum hash-git / rg | xargs git hash-object', m.git / m.hashObject, 0.5],
    ['treesum hash-git / git ls-files | xargs git hash-object', m.git / m.lsFiles, 0.5],
    ['treesum glob / rg --files', m.glob / m.rg, 0.6],
    ['library glob([]) / rg --files', library.glob / m.rg, 0.6],
    ['library hashGlobXxhash / (glob + floor)', library.xxh3 / (library.glob + m.floor), 1.15],
    ['library hashGlobGit / (glob + floor)', library.git / (library.glob + m.floor), 1.3],
  ];
  console.log('  ratio  target  met  comparison');
  for (const [name, ratio, target] of targets) {
    console.log(`  ${ratio.toFixed(2).padStart(5)}  ≤ ${target.toFixed(2)}  ${ratio <= target ? 'yes' : 'no '}  ${name}`);
  }
}

for (const tool of [args.command, args.floorTool]) {
  if (!fs.existsSync(tool)) throw new Error(`${tool} is missing (see the header of this file)`);
}
const trees = [...(args.tree ? [monorepoTree()] : []), ...args.checkouts];
for (const tree of trees) {
  for (const cores of args.cores) report(tree, cores, measureTree(tree, cores));
}
