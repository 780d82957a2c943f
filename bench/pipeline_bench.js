#!/usr/bin/env node
// Every speed target of the pipeline as a ratio, each subject beside its peer in one run:
//
//   node bench/pipeline_bench.js TREE [--runs N] [--threads N]
//   taskset -c 0,1 node bench/pipeline_bench.js TREE --threads 2     (two cores)
//
// With the pattern list [] (every file the ignore rules leave):
//   hashGlobXxhash, hashGlobGit   against their digest floors (read_floor_tool --digest, the
//                                 same files opened relative to TREE in sorted order, same
//                                 threads): target time <= 1.1 x floor + 0.5 us per entry
//   node readFileSync + SHA-1     against hashGlobGit: target >= 6 x slower on 8 cores or more
//   glob                          against `rg --files`: target <= 0.6
//   treesum hash-xxh3             against the read floor: target <= 1.3
// and, to tell the phase from the result building, the exports' walk and phase alone in C++
// (hash_tree_tool) against the digest floors, with what is left of each export per entry.
// --threads N sizes the pool (TREESUM_NUM_THREADS), the floors' threads and the command's -j;
// default: the processor count. Needs the bench preset's tools (cmake --preset bench) and rg.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { spawnSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');

const root = path.join(__dirname, '..');
const args = { runs: 7 };
const rest = [];
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  if (a === '--runs') args.runs = Number(process.argv[++i]);
  else if (a === '--threads') args.threads = Number(process.argv[++i]);
  else rest.push(a);
}
if (rest.length !== 1) throw new Error('usage: pipeline_bench.js TREE [--runs N] [--threads N]');
const tree = path.resolve(rest[0]);
const threads = args.threads || os.availableParallelism();
process.env.TREESUM_NUM_THREADS = String(threads);
const treesum = require(root);
const tool = (name) => path.join(root, 'build-bench', name);
const command = path.join(root, 'build', 'treesum');

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const time = (fn) => {
  const start = performance.now();
  fn();
  return performance.now() - start;
};
const run = (file, argv, options = {}) => {
  const done = spawnSync(file, argv, { maxBuffer: 1 << 30, ...options });
  if (done.status !== 0) throw new Error(`${file} failed: ${done.stderr}`);
  return done.stdout;
};

const options = { cwd: tree, concurrency: Math.min(threads, 255) };
const keys = Object.keys(treesum.hashGlobGit([], options));
const list = path.join(os.tmpdir(), `treesum-pipeline-bench-${process.pid}`);
fs.writeFileSync(list, keys.join('\0'));
const absolute = keys.map((key) => path.join(tree, key));

const floor = (extra) =>
  JSON.parse(run(tool('read_floor_tool'), [list, String(threads), '1', '--root', tree, ...extra]))
    .median_ms;
const phase = (kind) =>
  JSON.parse(run(tool('hash_tree_tool'), [tree, kind, '1', '--threads', String(threads), '--empty', '--json']))
    .median_ms;
const subjects = {
  glob: () => treesum.glob([], options),
  hashGlobXxhash: () => treesum.hashGlobXxhash([], options),
  hashGlobGit: () => treesum.hashGlobGit([], options),
  'rg --files': () => run('rg', ['--files', '--hidden', '--glob', '!.git', tree]),
  'xxh3 digest floor': () => floor(['--digest', 'xxh3']),
  'git digest floor': () => floor(['--digest', 'git']),
  'read floor': () => floor([]),
  // The exports' walk and phase alone, in C++: what is left of an export's time is its result
  // building and the boundary.
  'xxh3 phase, no JS': () => phase('xxh3'),
  'git phase, no JS': () => phase('git'),
  'treesum hash-xxh3': () =>
    run(command, ['hash-xxh3', '-j', String(Math.min(threads, 255)), '--cwd', tree]),
  'node readFileSync+sha1': () => {
    const out = {};
    for (const file of absolute) {
      const content = fs.readFileSync(file);
      out[file] = crypto.createHash('sha1').update(`blob ${content.length}\0`).update(content)
        .digest('hex');
    }
    return out;
  },
};
// The floors time themselves (their own process start is not theirs to pay).
const selfTimed = new Set([
  'xxh3 digest floor', 'git digest floor', 'read floor', 'xxh3 phase, no JS', 'git phase, no JS',
]);
const times = {};
for (const fn of Object.values(subjects)) fn();  // warm-up
for (let r = 0; r < args.runs; r++) {
  for (const [name, fn] of Object.entries(subjects)) {
    (times[name] ??= []).push(selfTimed.has(name) ? fn() : time(fn));
  }
}
fs.rmSync(list, { force: true });
const m = Object.fromEntries(Object.entries(times).map(([name, v]) => [name, median(v)]));
const n = keys.length;
const out = (s) => process.stdout.write(`${s}\n`);
out(`${tree}: ${n} files; ${threads} threads; medians of ${args.runs} runs`);
for (const [name, ms] of Object.entries(m)) out(`  ${name.padEnd(26)} ${ms.toFixed(1).padStart(8)} ms`);
const bound = (floorMs) => 1.1 * floorMs + (0.5e-3 * n);
const rows = [
  ['hashGlobXxhash / xxh3 digest floor', m.hashGlobXxhash / m['xxh3 digest floor'],
   `time / (1.1 x floor + 0.5 us x ${n}) = ${(m.hashGlobXxhash / bound(m['xxh3 digest floor'])).toFixed(2)} (<= 1)`],
  ['hashGlobGit / git digest floor', m.hashGlobGit / m['git digest floor'],
   `time / (1.1 x floor + 0.5 us x ${n}) = ${(m.hashGlobGit / bound(m['git digest floor'])).toFixed(2)} (<= 1)`],
  ['xxh3 phase, no JS / xxh3 digest floor', m['xxh3 phase, no JS'] / m['xxh3 digest floor'],
   `rest of hashGlobXxhash: ${((m.hashGlobXxhash - m['xxh3 phase, no JS']) * 1e3 / n).toFixed(2)} us per entry`],
  ['git phase, no JS / git digest floor', m['git phase, no JS'] / m['git digest floor'],
   `rest of hashGlobGit: ${((m.hashGlobGit - m['git phase, no JS']) * 1e3 / n).toFixed(2)} us per entry`],
  ['node readFileSync+sha1 / hashGlobGit', m['node readFileSync+sha1'] / m.hashGlobGit, '>= 6 on 8+ cores'],
  ['glob / rg --files', m.glob / m['rg --files'], '<= 0.6'],
  ['treesum hash-xxh3 / read floor', m['treesum hash-xxh3'] / m['read floor'], '<= 1.3 (process start included)'],
];
for (const [name, ratio, target] of rows) out(`${name.padEnd(40)} ${ratio.toFixed(2).padStart(6)}   ${target}`);
