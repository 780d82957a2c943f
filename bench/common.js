'use strict';
// What the benchmarks that run treesum side by side with its peers share: the trees they run on,
// the options that say which, and the interleaved timing of whole processes.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..');
const allCores = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
// `s` as one word of sh.
const quote = (s) => `'${s.replace(/'/g, "'\\''")}'`;

// The parseArgs options of a side-by-side benchmark: --runs, --cores 2,all, --no-tree (only the
// checkouts named) and --command (the treesum executable).
const sideBySideOptions = (runs) => ({
  runs: { type: 'string', default: String(runs) },
  cores: { type: 'string', default: '2,all' },
  'no-tree': { type: 'boolean', default: false },
  command: { type: 'string', default: path.join(root, 'build', 'treesum') },
});

// The processes of a --cores setting ("all" or a count): the thread count, and the taskset
// prefix that pins them (none for "all"). Children inherit the processor set.
function pinning(cores) {
  const threads = cores === 'all' ? allCores : Number(cores);
  return { threads, pin: cores === 'all' ? [] : ['taskset', '-c', `0-${threads - 1}`] };
}

// The monorepo tree of make_tree.js in bench/.trees, made on first use (its summary is not
// printed).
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

// A copy of `tree` whose files git tracks (for `git ls-files`), made once; `tree` itself when
// git tracks it already.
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

// Times each of `commands` ([key, sh command] pairs) as a whole `sh -c` process under `pin`, in
// `cwd` with `env`: one warm-up round, then `runs` timed rounds, each running every command in
// turn, so that the drift of a shared machine hits them alike. The timed runs' output goes to
// /dev/null. Returns the median milliseconds of each key and the warm-up's standard output of
// each. A command that fails throws, unless its key is one of `mayFail`.
function interleaved(commands, { runs, pin = [], cwd, env, mayFail = [] }) {
  const times = Object.fromEntries(commands.map(([key]) => [key, []]));
  const warmup = {};
  for (let run = -1; run < runs; run++) {
    for (const [key, command] of commands) {
      const argv = [...pin, 'sh', '-c', command];
      const start = process.hrtime.bigint();
      const result = spawnSync(argv[0], argv.slice(1), {
        cwd, env, maxBuffer: 1 << 30, stdio: ['ignore', run < 0 ? 'pipe' : 'ignore', 'pipe'],
      });
      const ms = Number(process.hrtime.bigint() - start) / 1e6;
      if (result.status !== 0 && !mayFail.includes(key)) {
        throw new Error(`${command} failed: ${result.stderr}`);
      }
      if (run < 0) warmup[key] = result.stdout;
      else times[key].push(ms);
    }
  }
  const medians = Object.fromEntries(Object.entries(times).map(([k, v]) => [k, median(v)]));
  return { medians, warmup };
}

module.exports = {
  root, allCores, median, quote, sideBySideOptions, pinning, monorepoTree, trackedCopy, interleaved,
};
