#!/usr/bin/env node
// Building the digest object apart from hashing, side by side in one run: the add-on's packed
// form (property keys made by the add-on, assigned a slice at a time by its few lines of
// JavaScript; git ids sliced from one string, as the synchronous exports make them, or tenured,
// as the promise form does) against the same entries defined one by one through Node-API, against one keys
// string split and assigned in JavaScript (the packed form before property keys), and against a
// plain JavaScript loop that makes fresh key and value strings and assigns them. Git ids and
// XXH3 BigInts. Prints per-entry medians (wall and process processor time) and the ratios.
//
//   node bench/result_bench.js TREE [--entries N] [--runs R]
//
// TREE: a tree from bench/make_tree.js; its `hashGlobGit(['**/*.*'])` keys are the keys (more
// are made from them when it has fewer than N, default 75,000). Every run gets keys no string
// of the process holds yet (a prefix of its own), since a fresh result's keys are new to the
// engine, and starts after a full collection. Run it under `taskset -c 0,1` for two cores.
'use strict';
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');
const { parseArgs } = require('node:util');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const { values, positionals } = parseArgs({
  allowPositionals: true,
  options: { entries: { type: 'string', default: '75000' }, runs: { type: 'string', default: '15' } },
});
if (positionals.length !== 1) throw new Error('usage: result_bench.js TREE [--entries N] [--runs R]');
const tree = path.resolve(positionals[0]);
const entries = Number(values.entries);
const runs = Number(values.runs);
const treesum = require('..');
const { digestObjects } = require('../binding.js').addon;

const found = treesum.hashGlobGit(['**/*.*'], { cwd: tree });
const base = Object.keys(found);
if (base.length === 0) throw new Error(`no files in ${tree}`);
const keys = Array.from({ length: entries }, (_, i) =>
  i < base.length ? base[i] : `${base[i % base.length]}.${Math.floor(i / base.length)}`,
);
const gitIds = keys.map((key, i) => found[base[i % base.length]] ?? '0'.repeat(40));
const xxh3 = keys.map((_, i) => BigInt.asUintN(64, BigInt(i) * 0x9e3779b97f4a7c15n));

let fresh = 0;
const freshKeys = () => {
  const prefix = `r${fresh++}/`;
  return keys.map((key) => prefix + key);
};

// Each way: prepare (untimed) returns a function that builds the object (timed).
const ways = {
  'packed, git ids': () => {
    const packed = digestObjects.pack(freshKeys(), gitIds);
    return () => digestObjects.build(packed, 'sliced');
  },
  'packed, git ids tenured (the promise form)': () => {
    const packed = digestObjects.pack(freshKeys(), gitIds);
    return () => digestObjects.build(packed, 'tenured');
  },
  'Node-API definition, git ids': () => {
    const packed = digestObjects.pack(freshKeys(), gitIds);
    return () => digestObjects.build(packed, 'defined');
  },
  'packed, XXH3': () => {
    const packed = digestObjects.pack(freshKeys(), xxh3);
    return () => digestObjects.build(packed, 'sliced');
  },
  'Node-API definition, XXH3': () => {
    const packed = digestObjects.pack(freshKeys(), xxh3);
    return () => digestObjects.build(packed, 'defined');
  },
  'one keys string split in JavaScript, git ids': () => {
    const keyBytes = Buffer.from(freshKeys().join('\0'), 'utf8');
    const valueBytes = Buffer.from(gitIds.join(''), 'latin1');
    return () => {
      const names = keyBytes.utf8Slice(0, keyBytes.length).split('\0');
      const ids = valueBytes.latin1Slice(0, valueBytes.length);
      const result = Object.create(null);
      for (let i = 0; i < names.length; i++) result[names[i]] = ids.slice(40 * i, 40 * i + 40);
      return Object.setPrototypeOf(result, Object.prototype);
    };
  },
  'plain JavaScript loop of fresh strings': () => {
    const prefix = `r${fresh++}/packages/pkg-0001/src/cache0/types0/file-`;
    return () => {
      const result = {};
      for (let i = 0; i < entries; i++) result[`${prefix}${i}.ts`] = `0123456789abcdef0123456789abcdef${i}`;
      return result;
    };
  },
};

// The two ways agree, on these keys too.
{
  const a = digestObjects.build(digestObjects.pack(keys, gitIds), 'sliced');
  const b = digestObjects.build(digestObjects.pack(keys, gitIds), 'defined');
  const ka = Reflect.ownKeys(a);
  const kb = Reflect.ownKeys(b);
  if (ka.length !== kb.length || ka.some((k, i) => k !== kb[i] || a[k] !== b[k])) {
    throw new Error('the packed form and the definitions disagree');
  }
}

const seen = Object.fromEntries(Object.keys(ways).map((name) => [name, { wall: [], cpu: [] }]));
let kept;
for (let run = 0; run < runs; run++) {
  for (const [name, prepare] of Object.entries(ways)) {
    const build = prepare();
    kept = undefined;
    gc();
    const cpu = process.cpuUsage();
    const start = process.hrtime.bigint();
    kept = build();
    const wall = Number(process.hrtime.bigint() - start) / 1e3;
    const used = process.cpuUsage(cpu);
    seen[name].wall.push(wall / entries);
    seen[name].cpu.push((used.user + used.system) / entries);
  }
}
if (Object.keys(kept).length !== entries) throw new Error('an object lacks entries');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(`${entries} entries from ${tree}; median of ${runs} runs, in turn in one process`);
console.log('| way | wall us/entry | processor us/entry |');
console.log('|---|---|---|');
for (const [name, { wall, cpu }] of Object.entries(seen)) {
  console.log(`| ${name} | ${median(wall).toFixed(3)} | ${median(cpu).toFixed(3)} |`);
}
const ratio = (a, b) => median(seen[a].wall.map((x, i) => x / seen[b].wall[i])).toFixed(2);
console.log(`packed / Node-API definition, git ids: ${ratio('packed, git ids', 'Node-API definition, git ids')}`);
console.log(`packed / Node-API definition, XXH3: ${ratio('packed, XXH3', 'Node-API definition, XXH3')}`);
console.log(
  `packed / split in JavaScript, git ids: ${ratio('packed, git ids', 'one keys string split in JavaScript, git ids')}`,
);
console.log(`packed / plain JavaScript loop, git ids: ${ratio('packed, git ids', 'plain JavaScript loop of fresh strings')}`);
console.log(`packed with tenured git ids / packed: ${ratio('packed, git ids tenured (the promise form)', 'packed, git ids')}`);
console.log('(ratios: medians of the per-run ratios of wall time)');
