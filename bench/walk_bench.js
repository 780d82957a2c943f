#!/usr/bin/env node
// Discovery benchmark: treesum's `glob` against ripgrep, git and the JavaScript globbers, on the
// trees of make_tree.js, warm cache, medians of several runs, peers side by side in one run.
//
//   npm install --prefix bench            # the JavaScript peers
//   node bench/walk_bench.js [--runs R] [--threads 2,15] [--shapes monorepo,flat,big-ignore,deep]
//                            [--trees DIR] [--addon PATH]
//
// Trees are made on first use below --trees (default bench/.trees). --addon loads another build
// of the add-on than the package's own build/treesum.node.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync, execFileSync } = require('node:child_process');

const root = path.join(__dirname, '..');

function parseArgs(argv) {
  const args = {
    runs: 7,
    threads: [2, os.availableParallelism()],
    shapes: ['monorepo', 'flat', 'big-ignore', 'deep'],
    trees: path.join(__dirname, '.trees'),
    addon: null,
  };
  for (let i = 0; i < argv.length; i++) {
    const value = () => argv[++i];
    if (argv[i] === '--runs') args.runs = Number(value());
    else if (argv[i] === '--threads') args.threads = value().split(',').map(Number);
    else if (argv[i] === '--shapes') args.shapes = value().split(',');
    else if (argv[i] === '--trees') args.trees = path.resolve(value());
    else if (argv[i] === '--addon') args.addon = path.resolve(value());
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  return args;
}

const args = parseArgs(process.argv.slice(2));
const addonPath = args.addon || root;
const treesum = require(addonPath);

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// Median seconds of `runs` calls of `fn` after one warm-up; `fn` returns a count of files.
function timeCalls(fn, runs = args.runs) {
  let count = fn();
  const times = [];
  for (let i = 0; i < runs; i++) {
    const start = process.hrtime.bigint();
    count = fn();
    times.push(Number(process.hrtime.bigint() - start) / 1e9);
  }
  return { seconds: median(times), count };
}

async function timeAsync(fn, runs = args.runs) {
  let count = await fn();
  const times = [];
  for (let i = 0; i < runs; i++) {
    const start = process.hrtime.bigint();
    count = await fn();
    times.push(Number(process.hrtime.bigint() - start) / 1e9);
  }
  return { seconds: median(times), count };
}

// A whole process, start-up included; the count is its number of output lines (or NUL-ended
// records with `nul`).
function timeProcess(command, commandArgs, cwd, { runs = args.runs, nul = false } = {}) {
  return timeCalls(() => {
    const result = spawnSync(command, commandArgs, {
      cwd, maxBuffer: 1 << 30, encoding: 'buffer', stdio: ['ignore', 'pipe', 'ignore'],
    });
    if (result.error) throw result.error;
    let n = 0;
    const end = nul ? 0 : 10;
    for (const byte of result.stdout) if (byte === end) n++;
    return n;
  }, runs);
}

function ensureTree(shape) {
  const dir = path.join(args.trees, shape);
  if (!fs.existsSync(dir)) {
    fs.mkdirSync(args.trees, { recursive: true });
    process.stderr.write(`making the ${shape} tree in ${dir} ...\n`);
    execFileSync(process.execPath, [path.join(__dirname, 'make_tree.js'), dir, '--shape', shape],
        { stdio: ['ignore', 'ignore', 'inherit'] });
  }
  return dir;
}

const rows = [];
function report(section, name, result, reference) {
  const ratio = reference ? (result.seconds / reference.seconds).toFixed(2) : '';
  rows.push({ section, name, seconds: result.seconds.toFixed(3), files: result.count, ratio });
  process.stdout.write(`${section.padEnd(22)} ${name.padEnd(52)} ${result.seconds.toFixed(3)} s` +
      `  ${String(result.count).padStart(8)} files${ratio ? `  ${ratio} x` : ''}\n`);
}

function wholeTreesum(cwd, patterns, threads) {
  const script = `const t = require(${JSON.stringify(addonPath)});` +
      `const r = t.glob(${JSON.stringify(patterns)}, { cwd: ${JSON.stringify(cwd)}, ` +
      `concurrency: ${threads} }); process.stdout.write(r.length + '\\n');`;
  const result = timeProcess(process.execPath, ['-e', script], cwd);
  return result;
}

function wholeNode(cwd) {
  return timeProcess(process.execPath, ['-e', '0'], cwd);
}

// Peak RSS growth of one call in a fresh process, against the bytes of the strings it returns.
// The peak is the address space's own high-water mark (VmHWM): getrusage's maxrss of a child
// of this process would start from this process's size.
function memory(cwd, patterns, threads) {
  const hwm = `(() => Number(/VmHWM:\\s+(\\d+)/.exec(require('fs').readFileSync(` +
      `'/proc/self/status', 'utf8'))[1]) * 1024)()`;
  const script = `const t = require(${JSON.stringify(addonPath)});` +
      `const before = ${hwm};` +
      `const r = t.glob(${JSON.stringify(patterns)}, { cwd: ${JSON.stringify(cwd)}, ` +
      `concurrency: ${threads} });` +
      `const peak = ${hwm};` +
      `let bytes = 0; for (const s of r) bytes += Buffer.byteLength(s);` +
      `process.stdout.write(JSON.stringify({ growth: peak - before, bytes, files: r.length }));`;
  return JSON.parse(execFileSync(process.execPath, ['-e', script], { cwd }).toString());
}

async function monorepo() {
  const cwd = ensureTree('monorepo');
  const section = 'monorepo';
  const startup = wholeNode(cwd);
  report(section, 'node -e 0 (start-up, whole process)', startup);
  for (const n of args.threads) {
    const rg = timeProcess('rg', ['--files', '--hidden', '-j', String(n)], cwd);
    report(section, `rg --files --hidden -j ${n} (whole process)`, rg);
    const all = timeCalls(() => treesum.glob(['**/*'], { cwd, concurrency: n }).length);
    report(section, `treesum glob(['**/*']) ${n} threads (call)`, all, rg);
    const ignoring = timeCalls(() => treesum.glob([], { cwd, concurrency: n }).length);
    report(section, `treesum glob([]) ${n} threads (call)`, ignoring, rg);
    report(section, `treesum glob(['**/*']) ${n} threads (whole process)`,
        wholeTreesum(cwd, ['**/*'], n), rg);
  }
  const fastGlob = require(path.join(__dirname, 'node_modules/fast-glob'));
  const tinyglobby = require(path.join(__dirname, 'node_modules/tinyglobby'));
  const { globby } = await import(path.join(__dirname, 'node_modules/globby/index.js'));
  const n = args.threads[args.threads.length - 1];
  const mine = timeCalls(() => treesum.glob(['**/*'], { cwd, concurrency: n }).length);
  const mineIgnoring = timeCalls(() => treesum.glob([], { cwd, concurrency: n }).length);
  report(section, `treesum glob(['**/*']) ${n} threads (call)`, mine);
  report(section, `treesum glob([]) ${n} threads (call)`, mineIgnoring);
  const fg = await timeAsync(async () =>
    (await fastGlob('**/*', { cwd, dot: true, onlyFiles: true })).length, 3);
  report(section, 'fast-glob **/* dot (call)', fg, mine);
  const tg = await timeAsync(async () =>
    (await tinyglobby.glob(['**/*'], { cwd, dot: true })).length, 3);
  report(section, 'tinyglobby **/* dot (call)', tg, mine);
  const gb = await timeAsync(async () =>
    (await globby('**/*', { cwd, dot: true, gitignore: true })).length, 1);
  report(section, 'globby **/* dot gitignore (call)', gb, mineIgnoring);
  for (const patterns of [['**/*'], []]) {
    const m = memory(cwd, patterns, n);
    process.stdout.write(`${section.padEnd(22)} peak RSS growth of glob(${JSON.stringify(patterns)}):` +
        ` ${(m.growth / 1048576).toFixed(1)} MiB for ${m.files} strings of ` +
        `${(m.bytes / 1048576).toFixed(1)} MiB (${(m.growth / m.bytes).toFixed(1)} x)\n`);
  }
}

function hardShape(shape) {
  const cwd = ensureTree(shape);
  const n = args.threads[args.threads.length - 1];
  const runs = shape === 'monorepo' ? args.runs : Math.min(args.runs, 3);
  const mine = timeCalls(() => treesum.glob([], { cwd, concurrency: n }).length, runs);
  report(shape, `treesum glob([]) ${n} threads (call)`, mine);
  report(shape, `treesum glob([]) ${n} threads (whole process)`, wholeTreesum(cwd, [], n), mine);
  report(shape, `rg --files --hidden -j ${n} (whole process)`,
      timeProcess('rg', ['--files', '--hidden', '-j', String(n)], cwd, { runs: 1 }), mine);
  report(shape, 'git ls-files --others --exclude-standard (whole process)',
      timeProcess('git', ['ls-files', '-z', '--others', '--exclude-standard'], cwd,
          { runs: 1, nul: true }), mine);
}

(async () => {
  process.stdout.write(`${os.cpus().length} processors; treesum from ${addonPath}; ` +
      `median of ${args.runs} runs after a warm-up (hard shapes: fewer)\n`);
  for (const shape of args.shapes) {
    if (shape === 'monorepo') await monorepo();
    else hardShape(shape);
  }
})().catch((error) => {
  process.stderr.write(`walk_bench: ${error.stack}\n`);
  process.exit(1);
});
