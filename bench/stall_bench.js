#!/usr/bin/env node
// The promise API against the synchronous one on one tree, side by side in one run: the
// largest event-loop stall while the call runs and the call's total time, then how soon a
// cancelled call rejects and how soon its threads stop (watched through /proc, so Linux only),
// and how long a synchronous call takes while promises keep their pool busy. Prints medians
// and ratios.
//
//   node bench/stall_bench.js TREE [--runs N] [--threads N] [--export NAME] [--pattern P]...
//                                  [--in-flight N] [--first-runs N]
//
// TREE: a tree from bench/make_tree.js (warm cache: every figure follows a warm-up call).
// --export: hashGlobGit (default), hashGlobXxhash or glob. --threads N sets
// TREESUM_NUM_THREADS (the pool's size; default the processor count); run it under
// `taskset -c 0,1 ... --threads 2` for the two-core figures. The stall is the largest delay of a
// 1 ms timer (perf_hooks.monitorEventLoopDelay) while the call runs: for the synchronous call,
// the call itself. --in-flight N (default 8) promises run while the synchronous call of the
// last table is timed. --first-runs N (default 7) fresh processes each time their very first
// promise call, before anything else of the library has run in them.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { monitorEventLoopDelay, performance } = require('node:perf_hooks');
const { parseArgs: parseOptions } = require('node:util');

function parseArgs(argv) {
  const { values, positionals } = parseOptions({
    args: argv,
    allowPositionals: true,
    options: {
      runs: { type: 'string', default: '7' },
      threads: { type: 'string' },
      export: { type: 'string', default: 'hashGlobGit' },
      pattern: { type: 'string', multiple: true, default: ['**/*.*'] },
      'in-flight': { type: 'string', default: '8' },
      'first-runs': { type: 'string', default: '7' },
      first: { type: 'boolean', default: false },
    },
  });
  if (positionals.length !== 1) throw new Error('usage: stall_bench.js TREE [options]');
  return {
    tree: path.resolve(positionals[0]),
    runs: Number(values.runs),
    threads: values.threads === undefined ? undefined : Number(values.threads),
    exportName: values.export,
    patterns: values.pattern,
    inFlight: Number(values['in-flight']),
    firstRuns: Number(values['first-runs']),
    first: values.first,
    argv,
  };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value) => `${value.toFixed(1)} ms`;

// Runs `call` (sync or async) with the event loop watched: [largest stall, total time, result].
async function watched(call) {
  const histogram = monitorEventLoopDelay({ resolution: 1 });
  histogram.enable();
  // The histogram counts a delay from its second timer tick on: let it tick first.
  await new Promise((resolve) => setTimeout(resolve, 5));
  const start = performance.now();
  const result = await call();
  const total = performance.now() - start;
  // One more turn, so that a stall at the very end is sampled too.
  await new Promise((resolve) => setTimeout(resolve, 2));
  histogram.disable();
  return [histogram.max / 1e6, total, result];
}

// From abort() to the rejection, with the abort `after` ms into the call.
async function cancelLatency(fn, patterns, options, after) {
  const controller = new AbortController();
  const pending = fn(patterns, { ...options, signal: controller.signal });
  await new Promise((resolve) => setTimeout(resolve, after));
  const start = performance.now();
  controller.abort();
  try {
    await pending;
    return NaN; // finished before the abort
  } catch (error) {
    if (error.name !== 'AbortError') throw error;
    return performance.now() - start;
  }
}

// The ids of the threads of this process named `name` (Linux: /proc/self/task/*/comm).
function threadsNamed(name) {
  const tids = [];
  for (const tid of fs.readdirSync('/proc/self/task')) {
    try {
      if (fs.readFileSync(`/proc/self/task/${tid}/comm`, 'latin1').trimEnd() === name) tids.push(tid);
    } catch {
      // The thread ended while the list was read.
    }
  }
  return tids;
}

const sleeper = new Int32Array(new SharedArrayBuffer(4));

// From abort() to the end of the call's work thread, which returns only once its walker threads
// have been joined and every pool piece of the call has returned: by then no thread of the call
// takes a new entry, so this bounds the time the threads take to stop taking them. An abort
// during the walk also times the end of the walker threads, which stop taking entries when they
// end. The JavaScript thread watches for those ends without yielding to the event loop (nothing
// of the stop needs the event loop), sleeping a tenth of a millisecond between two looks so that
// it leaves the processors to the threads it waits for; then [stopped, walkers, rejected] where
// `walkers` is NaN when the walk had ended before the abort and `rejected` is abort() to the
// rejection.
async function stopLatency(fn, patterns, options, after) {
  const controller = new AbortController();
  const pending = fn(patterns, { ...options, signal: controller.signal });
  await new Promise((resolve) => setTimeout(resolve, after));
  const [tid] = threadsNamed('treesum-call');
  if (tid === undefined) {
    await pending.catch(() => {});
    return [NaN, NaN, NaN]; // finished before the abort
  }
  const task = `/proc/self/task/${tid}`;
  let walkers = threadsNamed('treesum-walk').map((walker) => `/proc/self/task/${walker}`);
  const walking = walkers.length > 0;
  let walkersStopped = NaN;
  const start = performance.now();
  controller.abort();
  while (fs.existsSync(task)) {
    if (walkers.length > 0) {
      walkers = walkers.filter((walker) => fs.existsSync(walker));
      if (walkers.length === 0) walkersStopped = performance.now() - start;
    }
    Atomics.wait(sleeper, 0, 0, 0.1);
  }
  const stopped = performance.now() - start;
  if (walking && Number.isNaN(walkersStopped)) walkersStopped = stopped;
  try {
    await pending;
    throw new Error('an aborted call resolved');
  } catch (error) {
    if (error.name !== 'AbortError') throw error;
  }
  return [stopped, walkersStopped, performance.now() - start];
}

// The first promise call of a fresh process (this script again with --first): [stall, total].
function firstCall(args) {
  const { spawnSync } = require('node:child_process');
  const run = spawnSync(process.execPath, [__filename, ...args.argv, '--first'], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`the first call's process failed: ${run.stderr}`);
  return JSON.parse(run.stdout);
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  if (args.threads !== undefined) process.env.TREESUM_NUM_THREADS = String(args.threads);
  if (args.first) {
    const promiseFn = require('../promises')[args.exportName];
    const [stall, total] = await watched(() => promiseFn(args.patterns, { cwd: args.tree }));
    process.stdout.write(JSON.stringify([stall, total]));
    return;
  }
  const sync = require('..');
  const promises = require('../promises');
  const syncFn = sync[args.exportName];
  const promiseFn = promises[args.exportName];
  if (!syncFn) throw new Error(`no export ${args.exportName}`);
  const options = { cwd: args.tree };
  const count = (result) => (Array.isArray(result) ? result.length : Object.keys(result).length);

  const files = count(syncFn(args.patterns, options));
  await promiseFn(args.patterns, options);
  console.log(
    `${args.exportName} on ${args.tree}: ${files} files, pool ${args.threads || os.availableParallelism()}` +
      ` threads, ${os.availableParallelism()} processors available, ${args.runs} runs`,
  );

  const rows = { sync: { stall: [], total: [] }, promise: { stall: [], total: [] } };
  for (let run = 0; run < args.runs; run++) {
    const [syncStall, syncTotal, a] = await watched(() => syncFn(args.patterns, options));
    const [promiseStall, promiseTotal, b] = await watched(() => promiseFn(args.patterns, options));
    if (count(a) !== files || count(b) !== files) throw new Error('the two forms disagree');
    rows.sync.stall.push(syncStall);
    rows.sync.total.push(syncTotal);
    rows.promise.stall.push(promiseStall);
    rows.promise.total.push(promiseTotal);
  }
  const s = { stall: median(rows.sync.stall), total: median(rows.sync.total) };
  const p = { stall: median(rows.promise.stall), total: median(rows.promise.total) };
  console.log('\n| form | largest stall (median) | total time (median) |');
  console.log('|---|---|---|');
  console.log(`| synchronous | ${ms(s.stall)} | ${ms(s.total)} |`);
  console.log(`| promise | ${ms(p.stall)} | ${ms(p.total)} |`);
  console.log(
    `| promise / synchronous | ${(p.stall / s.stall).toFixed(3)} | ${(p.total / s.total).toFixed(3)} |`,
  );
  console.log(`promise stalls of every run: ${rows.promise.stall.map((v) => v.toFixed(1)).join(', ')} ms`);
  const firsts = Array.from({ length: args.firstRuns }, () => firstCall(args));
  if (firsts.length > 0) {
    console.log(
      `a process's first promise call, ${firsts.length} fresh processes: largest stall median` +
        ` ${ms(median(firsts.map(([stall]) => stall)))}, worst ${ms(Math.max(...firsts.map(([stall]) => stall)))};` +
        ` every run: ${firsts.map(([stall]) => stall.toFixed(1)).join(', ')} ms; total time median` +
        ` ${ms(median(firsts.map(([, total]) => total)))}`,
    );
  }

  const latencies = [];
  for (let run = 0; run < args.runs; run++) {
    for (const after of [1, s.total / 4, s.total / 2]) {
      latencies.push(await cancelLatency(promiseFn, args.patterns, options, after));
    }
  }
  const stopped = latencies.filter((v) => !Number.isNaN(v));
  console.log(
    `\ncancel: abort() to rejection, aborted 1 ms, 1/4 and 1/2 of the way in: median ${ms(median(stopped))},` +
      ` largest ${ms(Math.max(...stopped))} (${stopped.length} of ${latencies.length} aborted in time)`,
  );
  const ends = [];
  for (let run = 0; run < args.runs; run++) {
    for (const after of [1, s.total / 4, s.total / 2]) {
      const times = await stopLatency(promiseFn, args.patterns, options, after);
      if (!Number.isNaN(times[0])) ends.push(times);
    }
  }
  const endTimes = ends.map(([end]) => end);
  const walkerTimes = ends.map(([, walkers]) => walkers).filter((v) => !Number.isNaN(v));
  const afterEnd = ends.map(([end, , rejected]) => rejected - end);
  console.log(
    `cancel: abort() to the end of the call's threads, by when they have stopped taking entries (the same` +
      ` aborts): median ${ms(median(endTimes))}, largest ${ms(Math.max(...endTimes))}; from there to the` +
      ` rejection: median ${ms(median(afterEnd))}, largest ${ms(Math.max(...afterEnd))}` +
      ` (${ends.length} aborted in time)`,
  );
  if (walkerTimes.length > 0) {
    console.log(
      `cancel: abort() during the walk to the end of its walker threads: median ${ms(median(walkerTimes))},` +
        ` largest ${ms(Math.max(...walkerTimes))} (${walkerTimes.length} aborts)`,
    );
  }

  // A small synchronous call alone, and while promises keep the pool busy.
  const small = { cwd: path.join(__dirname, '..', 'src') };
  const alone = [];
  const crowded = [];
  for (let run = 0; run < args.runs; run++) {
    let start = performance.now();
    sync.hashGlobGit(['**'], small);
    alone.push(performance.now() - start);
    const pending = Array.from({ length: args.inFlight }, () => promiseFn(args.patterns, options));
    await new Promise((resolve) => setTimeout(resolve, s.total / 4));
    start = performance.now();
    sync.hashGlobGit(['**'], small);
    crowded.push(performance.now() - start);
    await Promise.all(pending);
  }
  console.log(
    `\nsynchronous hashGlobGit of src/: alone ${ms(median(alone))}, with ${args.inFlight} promises in` +
      ` flight ${ms(median(crowded))} (median), one full call takes ${ms(s.total)}`,
  );
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
