#!/usr/bin/env node
// The digest cache (option `cache`, command option --cache) against the same calls without it
// and against git's own answers from its index, side by side in one run, at 2 cores and at all
// cores, each target as a ratio.
//
//   node bench/cache_bench.js [CHECKOUT...] [--runs R] [--cores 2,all] [--no-tree]
//                             [--command FILE]
//
// Trees: the monorepo tree of make_tree.js (made on first use in bench/.trees, and committed to
// its repository once so that git has an index to answer from) unless --no-tree, and every
// CHECKOUT given. Each round times, in turn:
//   warm       the call with a cache written by an earlier call, nothing changed since (the
//              files last touched are older than the racy margin by then)
//   git status `git status --porcelain`, and `git ls-files -s` (which trusts the index and
//              reads no file), as processes
//   touched    after changing the modification time of 1 % of the files (another 1 % each
//              round): the cache answers for the rest
//   uncached   the call without a cache
//   cold       the call with a cache file that does not exist yet (it is written)
// for hashGlobXxhash and hashGlobGit in-process, and for `treesum hash-xxh3` / `hash-git` as
// processes when the command takes --cache. "2 cores" runs the driver under
// `taskset -c 0,1` with 2 threads (concurrency 2, -j 2); "all" uses every processor.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { parseArgs } = require('node:util');
const { root, allCores, median, sideBySideOptions, pinning, monorepoTree } = require('./common');

const { values, positionals } = parseArgs({
  args: process.argv.slice(2),
  allowPositionals: true,
  options: { ...sideBySideOptions(5), child: { type: 'string' } },
});
const runs = Number(values.runs);
const command = path.resolve(values.command);
const kMargin = 1100; // ms: the cache's racy margin for files with nanosecond times, and some

// The monorepo tree, committed to its repository once so that git has an index to answer from.
function committedTree() {
  const dir = monorepoTree();
  const tracked = execFileSync('git', ['-C', dir, 'ls-files'], { maxBuffer: 1 << 30 }).length > 0;
  if (!tracked) {
    process.stderr.write(`committing ${dir} once, so that git has an index ...\n`);
    execFileSync('git', ['-C', dir, 'add', '-A']);
    execFileSync('git', ['-C', dir, '-c', 'user.name=bench', '-c', 'user.email=bench@localhost',
      'commit', '-qm', 'tree']);
  }
  return dir;
}

function commandTakesCache() {
  const help = spawnSync(command, ['--help'], { encoding: 'utf8' });
  return help.status === 0 && help.stdout.includes('--cache');
}

// One cores setting, in this process (run under taskset by the driver).
function child({ trees, threads }) {
  const treesum = require(root);
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'treesum-cache-bench-'));
  const useCommand = commandTakesCache();
  const out = [];
  for (const cwd of trees) {
    const files = Object.keys(treesum.hashGlobXxhash([], { cwd }));
    const hundredth = Math.max(1, Math.floor(files.length / 100));
    const time = (f) => {
      const start = process.hrtime.bigint();
      f();
      return Number(process.hrtime.bigint() - start) / 1e6;
    };
    const run = (file, args) => {
      const result = spawnSync(file, args, { cwd, maxBuffer: 1 << 30 });
      if (result.status !== 0) throw new Error(`${file} ${args.join(' ')}: ${result.stderr}`);
    };
    const subjects = [
      ['hashGlobXxhash', (cache) => treesum.hashGlobXxhash([], { cwd, concurrency: threads, cache })],
      ['hashGlobGit', (cache) => treesum.hashGlobGit([], { cwd, concurrency: threads, cache })],
    ];
    if (useCommand) {
      for (const kind of ['hash-xxh3', 'hash-git']) {
        subjects.push([`treesum ${kind}`, (cache) =>
          run(command, [kind, '-j', String(threads), ...(cache ? ['--cache', cache] : [])])]);
      }
    }
    const times = {};
    const record = (name, ms) => (times[name] ??= []).push(ms);
    let lastTouch = 0;
    let round = 0;
    const settle = () => {
      const wait = lastTouch + kMargin - Date.now();
      if (wait > 0) execFileSync('sleep', [String(wait / 1000)]);
    };
    for (let r = -1; r < runs; r++) {
      const keep = r >= 0 ? record : () => {};
      for (const [name, call] of subjects) {
        const cache = path.join(scratch, `${name.replace(/ /g, '-')}.cache`);
        if (!fs.existsSync(cache)) call(cache);
        settle();
        keep(`${name} warm`, time(() => call(cache)));
      }
      settle();
      keep('git status --porcelain', time(() => run('git', ['status', '--porcelain'])));
      keep('git ls-files -s', time(() => run('git', ['ls-files', '-s'])));
      for (const [name, call] of subjects) {
        const cache = path.join(scratch, `${name.replace(/ /g, '-')}.cache`);
        const now = new Date();
        for (let i = 0; i < hundredth; i++) {
          fs.utimesSync(path.join(cwd, files[(round * hundredth + i) % files.length]), now, now);
        }
        round++;
        lastTouch = Date.now();
        keep(`${name} touched`, time(() => call(cache)));
        keep(`${name} uncached`, time(() => call(undefined)));
        fs.rmSync(cache, { force: true });
        keep(`${name} cold`, time(() => call(cache)));
      }
    }
    const medians = Object.fromEntries(Object.entries(times).map(([k, v]) => [k, median(v)]));
    out.push({ tree: cwd, files: files.length, touched: hundredth, medians,
      subjects: subjects.map(([name]) => name) });
  }
  fs.rmSync(scratch, { recursive: true, force: true });
  process.stdout.write(JSON.stringify(out));
}

function driver() {
  const trees = [...(values['no-tree'] ? [] : [committedTree()]), ...positionals.map((p) => path.resolve(p))];
  for (const cores of values.cores.split(',')) {
    const { threads, pin } = pinning(cores);
    const argv = [...pin, process.execPath, __filename, '--child',
      JSON.stringify({ trees, threads }), '--runs', String(runs), '--command', command];
    const result = spawnSync(argv[0], argv.slice(1), { encoding: 'utf8', maxBuffer: 1 << 30,
      stdio: ['ignore', 'pipe', 'inherit'] });
    if (result.status !== 0) throw new Error(`the ${cores}-core run failed`);
    for (const { tree, files, touched, medians, subjects } of JSON.parse(result.stdout)) {
      const ms = (x) => x.toFixed(1);
      const status = medians['git status --porcelain'];
      console.log(`\n${tree}: ${files} files, ${cores === 'all' ? allCores : cores} cores, ` +
        `medians of ${runs} runs (ms); git status --porcelain ${ms(status)}, ` +
        `git ls-files -s ${ms(medians['git ls-files -s'])}`);
      console.log('| call | uncached | cold | warm | 1 % touched (' + touched + ') | cold / uncached (≤ 1.1) ' +
        '| warm / uncached (≤ 0.35) | warm / git status (≤ 0.5) | touched / uncached (≤ 0.45) |');
      console.log('|---|---|---|---|---|---|---|---|---|');
      for (const name of subjects) {
        const [u, c, w, t] = ['uncached', 'cold', 'warm', 'touched'].map((k) => medians[`${name} ${k}`]);
        const r = (x) => x.toFixed(2);
        console.log(`| ${name} | ${ms(u)} | ${ms(c)} | ${ms(w)} | ${ms(t)} | ${r(c / u)} | ${r(w / u)} | ` +
          `${r(w / status)} | ${r(t / u)} |`);
      }
    }
  }
}

if (values.child) child(JSON.parse(values.child));
else driver();
