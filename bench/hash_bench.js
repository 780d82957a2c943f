#!/usr/bin/env node
// Times the hashing exports on a tree against the floor and the peers a user would pick
// instead, all in one run, and prints medians and ratios.
//
//   node bench/hash_bench.js TREE [--runs N] [--threads N] [--pattern P]... [--addon FILE]
//                                 [--floor-tool FILE] [--no-peers]
//
// TREE: a tree from bench/make_tree.js (warm cache: every figure follows a warm-up call).
// --threads N sets TREESUM_NUM_THREADS (the pool's size) and the floor's threads; default: the
// processor count. --pattern (repeatable, default "**/*.*") selects the files. --addon loads
// another build of the add-on. --floor-tool is the read-floor program of the bench preset
// (default build-bench/read_floor_tool). The peers: `git hash-object --stdin-paths` over the
// same files, and Node.js loops of fs.readFileSync with crypto's SHA-1 (the blob header in
// front) and with @node-rs/xxhash (`npm install --prefix bench`) when it is installed.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { spawnSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');

function parseArgs(argv) {
  const args = { runs: 5, patterns: [], peers: true };
  const rest = [];
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--runs') args.runs = Number(value());
    else if (a === '--threads') args.threads = Number(value());
    else if (a === '--pattern') args.patterns.push(value());
    else if (a === '--addon') args.addon = path.resolve(value());
    else if (a === '--floor-tool') args.floorTool = path.resolve(value());
    else if (a === '--no-peers') args.peers = false;
    else if (a.startsWith('--')) throw new Error(`unknown option ${a}`);
    else rest.push(a);
  }
  if (rest.length !== 1) throw new Error('usage: hash_bench.js TREE [options]');
  args.tree = path.resolve(rest[0]);
  if (args.patterns.length === 0) args.patterns = ['**/*.*'];
  args.floorTool ??= path.join(__dirname, '..', 'build-bench', 'read_floor_tool');
  return args;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function time(fn) {
  const start = performance.now();
  const result = fn();
  return [performance.now() - start, result];
}

function main() {
  const args = parseArgs(process.argv.slice(2));
  // The pool reads its size when it is first created, which is after this.
  if (args.threads !== undefined) process.env.TREESUM_NUM_THREADS = String(args.threads);
  const threads = args.threads || os.availableParallelism();
  const treesum = require(args.addon ?? path.join(__dirname, '..'));
  const options = { cwd: args.tree };

  const files = treesum.glob(args.patterns, options);
  const listFile = path.join(os.tmpdir(), `treesum-bench-list-${process.pid}`);
  fs.writeFileSync(listFile, files.join('\0'));
  const bytes = files.reduce((sum, file) => sum + fs.statSync(file).size, 0);

  const xxh3Peer = (() => {
    try {
      return require(path.join(__dirname, 'node_modules', '@node-rs', 'xxhash')).xxh3;
    } catch {
      return null;
    }
  })();

  const rows = {};
  const record = (name, ms) => (rows[name] ??= []).push(ms);
  const subjects = {
    glob: () => treesum.glob(args.patterns, options),
    hashGlobXxhash: () => treesum.hashGlobXxhash(args.patterns, options),
    hashGlobGit: () => treesum.hashGlobGit(args.patterns, options),
  };
  const peers = {
    'node readFileSync+sha1': () => {
      const out = {};
      for (const file of files) {
        const content = fs.readFileSync(file);
        out[file] = crypto.createHash('sha1').update(`blob ${content.length}\0`).update(content).digest('hex');
      }
      return out;
    },
  };
  if (xxh3Peer) {
    peers['node readFileSync+@node-rs/xxhash'] = () => {
      const out = {};
      for (const file of files) out[file] = xxh3Peer.xxh64(fs.readFileSync(file));
      return out;
    };
  }

  for (const fn of Object.values(subjects)) fn();  // warm-up
  const rssBefore = process.resourceUsage().maxRSS;
  for (let run = 0; run < args.runs; run++) {
    for (const [name, fn] of Object.entries(subjects)) record(name, time(fn)[0]);
  }
  const rssAfter = process.resourceUsage().maxRSS;

  let floor = null;
  if (fs.existsSync(args.floorTool)) {
    const run = spawnSync(args.floorTool, [listFile, String(threads), String(Math.max(args.runs, 5))]);
    if (run.status === 0) floor = JSON.parse(run.stdout.toString());
  }

  if (args.peers) {
    for (const fn of Object.values(peers)) fn();
    const stdinPaths = `${files.join('\n')}\n`;
    for (let run = 0; run < args.runs; run++) {
      for (const [name, fn] of Object.entries(peers)) record(name, time(fn)[0]);
      record('git hash-object --stdin-paths', time(() => spawnSync('git', ['hash-object', '--stdin-paths'], {
        cwd: args.tree, input: stdinPaths, maxBuffer: 1 << 30,
      }))[0]);
    }
  }
  fs.rmSync(listFile, { force: true });

  const m = Object.fromEntries(Object.entries(rows).map(([name, values]) => [name, median(values)]));
  const out = (s) => process.stdout.write(`${s}\n`);
  out(`tree ${args.tree}: ${files.length} files, ${(bytes / 1e6).toFixed(1)} MB; pool ${threads} threads; ` +
      `medians of ${args.runs} runs, ms`);
  for (const [name, ms] of Object.entries(m)) out(`  ${name.padEnd(36)} ${ms.toFixed(1).padStart(9)}`);
  if (floor) {
    out(`  ${'read floor (open+fstat+read+close)'.padEnd(36)} ${floor.median_ms.toFixed(1).padStart(9)}` +
        `  (${floor.files} files, ${floor.threads} threads)`);
    const base = m.glob + floor.median_ms;
    out(`ratios: hashGlobXxhash / (glob + floor) = ${(m.hashGlobXxhash / base).toFixed(2)} (target <= 1.15)`);
    out(`        hashGlobGit / (glob + floor)    = ${(m.hashGlobGit / base).toFixed(2)} (target <= 1.30)`);
  }
  for (const peer of Object.keys(peers).concat(['git hash-object --stdin-paths'])) {
    if (m[peer] === undefined) continue;
    const subject = peer.includes('xxhash') ? 'hashGlobXxhash' : 'hashGlobGit';
    out(`        ${peer} / ${subject} = ${(m[peer] / m[subject]).toFixed(2)}`);
  }
  out(`peak RSS of this process: ${(rssBefore / 1024).toFixed(0)} MB after the warm-up calls, ` +
      `${(rssAfter / 1024).toFixed(0)} MB after the timed treesum calls`);
}

main();
