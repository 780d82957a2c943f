#!/usr/bin/env node
// Many pending promise calls against the same calls made a few at a time, side by side in one
// run: the wall time of N calls started at once, of the same N calls kept 8 (--window) in
// flight by the caller, and of one call, with the most threads and the largest resident memory
// each took (read from /proc, so Linux only). Each way runs in a fresh process, in turn, so
// that every one starts from the same cold pool. Prints medians and the ratios.
//
//   node bench/pending_bench.js TREE [--calls N] [--window W] [--runs R] [--export NAME]
//                                     [--threads T] [--pattern P]...
//
// TREE: a tree from bench/make_tree.js. --export: hashGlobGit (default), hashGlobXxhash or
// glob. --threads sets TREESUM_NUM_THREADS (the pool's size); for two cores run it under
// `taskset -c 0,1 ... --threads 2`.
'use strict';
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { parseArgs: parseOptions } = require('node:util');

const { values, positionals } = parseOptions({
  allowPositionals: true,
  options: {
    calls: { type: 'string', default: '1000' },
    window: { type: 'string', default: '8' },
    runs: { type: 'string', default: '5' },
    export: { type: 'string', default: 'hashGlobGit' },
    threads: { type: 'string' },
    pattern: { type: 'string', multiple: true, default: ['**/*.*'] },
  },
});
if (positionals.length !== 1) throw new Error('usage: pending_bench.js TREE [options]');
const tree = path.resolve(positionals[0]);
const calls = Number(values.calls);
const window = Number(values.window);
const runs = Number(values.runs);
const promises = path.join(__dirname, '..', 'promises.js');

// One way of making the calls, in a child: prints { ms, threads, rssMb, entries } where
// `threads` is the most the process had beyond those it had before the first call.
function child(mode) {
  const script = `
    const fs = require('node:fs');
    const api = require(${JSON.stringify(promises)});
    const call = () => api[${JSON.stringify(values.export)}](${JSON.stringify(values.pattern)},
      { cwd: ${JSON.stringify(tree)} });
    const status = () => fs.readFileSync('/proc/self/status', 'utf8');
    const field = (name) => Number(new RegExp(name + ':\\\\s+(\\\\d+)').exec(status())[1]);
    const base = field('Threads');
    let most = base;
    const sampler = setInterval(() => { most = Math.max(most, field('Threads')); }, 1);
    (async () => {
      const started = process.hrtime.bigint();
      let entries = 0;
      const count = (r) => { entries += Array.isArray(r) ? r.length : Object.keys(r).length; };
      if (${JSON.stringify(mode)} === 'one') {
        count(await call());
      } else if (${JSON.stringify(mode)} === 'all') {
        // Each result counted and dropped as it comes, as the window does.
        await Promise.all(Array.from({ length: ${calls} }, () => call().then(count)));
      } else {
        let next = 0;
        const lane = async () => { while (next++ < ${calls}) count(await call()); };
        await Promise.all(Array.from({ length: ${window} }, lane));
      }
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      clearInterval(sampler);
      most = Math.max(most, field('Threads'));
      process.stdout.write(JSON.stringify({ ms, threads: most - base, rssMb: field('VmHWM') / 1024, entries }));
    })();`;
  const env = { ...process.env };
  if (values.threads !== undefined) env.TREESUM_NUM_THREADS = values.threads;
  const run = spawnSync(process.execPath, ['-e', script], { env, encoding: 'utf8', maxBuffer: 1 << 26 });
  if (run.status !== 0) throw new Error(`${mode}: ${run.stderr}`);
  return JSON.parse(run.stdout);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const modes = { one: 'one call', window: `${calls} calls, ${window} in flight`, all: `${calls} calls at once` };
const seen = { one: [], window: [], all: [] };
child('one'); // warm the page cache
for (let r = 0; r < runs; r++) for (const mode of Object.keys(modes)) seen[mode].push(child(mode));

console.log(`${values.export}(${JSON.stringify(values.pattern)}) on ${tree}; median of ${runs} runs`);
console.log('| way | time | most threads beyond the start | peak resident MB |');
console.log('|---|---|---|---|');
for (const [mode, label] of Object.entries(modes)) {
  const rows = seen[mode];
  const ms = median(rows.map((x) => x.ms));
  const threads = Math.max(...rows.map((x) => x.threads));
  const rss = median(rows.map((x) => x.rssMb));
  console.log(`| ${label} | ${ms.toFixed(0)} ms | ${threads} (most of ${runs}) | ${rss.toFixed(0)} |`);
}
const ratio = median(seen.all.map((x, i) => x.ms / seen.window[i].ms));
const threadRatio = Math.max(...seen.all.map((x) => x.threads)) / Math.max(...seen.one.map((x) => x.threads));
console.log(`all at once / ${window} in flight, time: ${ratio.toFixed(2)} (median of the per-run ratios)`);
console.log(`most threads, all at once / one call: ${threadRatio.toFixed(2)}`);
