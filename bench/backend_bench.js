#!/usr/bin/env node
// The platform layer's backends side by side: `glob([])` through the add-on of the Linux backend
// (getdents64) and through that of the POSIX backend (readdir, as macOS and the BSDs build it),
// both loaded into this one process and called in turn, so that both see the same cache and the
// same load of the machine. Prints the median of each and their ratio, of the wall time and of
// the processor time the process spent (user and system, all threads), which a machine busy with
// other work disturbs less.
//
//   cmake --preset release && cmake --build build          # the Linux backend, build/
//   cmake --preset posix && cmake --build build-posix      # the POSIX backend, build-posix/
//   node bench/make_tree.js bench/.trees/monorepo           # once
//   taskset -c 0,1 node bench/backend_bench.js [--runs R] [--tree DIR] [--concurrency N]
//                                              [--linux build/treesum.node]
//                                              [--posix build-posix/treesum.node]
'use strict';
const path = require('node:path');

const root = path.join(__dirname, '..');
const args = {
  runs: 15,
  tree: path.join(__dirname, '.trees', 'monorepo'),
  concurrency: undefined,
  linux: path.join(root, 'build', 'treesum.node'),
  posix: path.join(root, 'build-posix', 'treesum.node'),
};
for (let i = 2; i < process.argv.length; i++) {
  const value = process.argv[++i];
  const name = process.argv[i - 1].replace(/^--/, '');
  if (!(name in args)) throw new Error(`unknown argument --${name}`);
  args[name] = name === 'runs' || name === 'concurrency' ? Number(value) : path.resolve(value);
}

const backends = { linux: require(args.linux), posix: require(args.posix) };
const options = { cwd: args.tree };
if (args.concurrency !== undefined) options.concurrency = args.concurrency;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const counts = {};
for (const [name, addon] of Object.entries(backends)) counts[name] = addon.glob([], options).length;
if (counts.linux !== counts.posix) throw new Error(`the backends disagree: ${JSON.stringify(counts)}`);

const wall = { linux: [], posix: [] };
const cpu = { linux: [], posix: [] };
for (let run = 0; run < args.runs; run++) {
  // Alternating which goes first, so that neither always follows the other.
  const order = run % 2 ? ['posix', 'linux'] : ['linux', 'posix'];
  for (const name of order) {
    const used = process.cpuUsage();
    const start = process.hrtime.bigint();
    backends[name].glob([], options);
    wall[name].push(Number(process.hrtime.bigint() - start) / 1e6);
    const spent = process.cpuUsage(used);
    cpu[name].push((spent.user + spent.system) / 1e3);
  }
}
const line = (what, times) => {
  const linux = median(times.linux);
  const posix = median(times.posix);
  return `${what}: linux ${linux.toFixed(1)} ms, posix ${posix.toFixed(1)} ms, ` +
    `posix/linux ${(posix / linux).toFixed(2)}`;
};
console.log(
  `glob([]) over ${counts.linux} files, concurrency ${args.concurrency ?? 'default'}, ` +
    `${args.runs} runs; ${line('wall', wall)}; ${line('cpu', cpu)}`,
);
