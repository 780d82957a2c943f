'use strict';
// stat from JavaScript: the record's shape, keys, left-out paths and times around the epoch.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { stat } = require('../..');
const { noLinks, windows } = require('./platform');
const { toolOutput } = require('./tools');

const { scratch } = require('./fixture')('stat');

test('stat: records, keys and left-out paths', () => {
  const cwd = path.join(scratch, 'tree');
  fs.mkdirSync(path.join(cwd, 'dir'), { recursive: true });
  fs.writeFileSync(path.join(cwd, 'a.txt'), '12345');
  // A backslash is part of a POSIX name; on Windows it separates "back" from "slash". The key
  // has "/" either way.
  if (windows) fs.mkdirSync(path.join(cwd, 'back'));
  fs.writeFileSync(path.join(cwd, 'back\\slash'), 'xy');
  fs.writeFileSync(path.join(cwd, '__proto__'), 'abc');
  fs.utimesSync(path.join(cwd, 'a.txt'), 0, 1.9999);
  const names = [
    'a.txt', './a.txt', path.join(cwd, 'a.txt'), 'missing', 'dir', '', '.',
    'back\\slash', '__proto__', 'a.txt/below',
  ];
  const result = stat(names, { cwd, gitignore: false, concurrency: 1 });
  assert.equal(Object.getPrototypeOf(result), Object.prototype);
  assert.deepEqual(Object.keys(result).sort(), ['', '__proto__', 'a.txt', 'back/slash', 'dir']);
  assert.deepEqual(Object.keys(result['a.txt']), ['mtime', 'size']);
  assert.deepEqual(result['a.txt'], { mtime: 1999n, size: 5 });
  assert.deepEqual(result['back/slash'].size, 2);
  assert.deepEqual(result['__proto__'].size, 3);
  const dir = fs.statSync(path.join(cwd, 'dir'), { bigint: true });
  assert.deepEqual(result.dir, { mtime: dir.mtimeNs / 1000000n, size: Number(dir.size) });
  assert.equal(result[''].size, Number(fs.statSync(cwd).size));
  assert.deepEqual(stat([], { cwd }), {});
  assert.deepEqual(stat(['missing'], { cwd }), {});
});

test('stat: a link gives its target\'s record; a dangling one is left out', { skip: noLinks }, () => {
  const cwd = path.join(scratch, 'links');
  fs.mkdirSync(cwd);
  fs.writeFileSync(path.join(cwd, 'a.txt'), '12345');
  fs.utimesSync(path.join(cwd, 'a.txt'), 0, 1.9999);
  fs.symlinkSync(path.join(cwd, 'a.txt'), path.join(cwd, 'link'));
  fs.symlinkSync(path.join(cwd, 'nowhere'), path.join(cwd, 'dangling'));
  assert.deepEqual(stat(['link', 'dangling'], { cwd }), { link: { mtime: 1999n, size: 5 } });
});

test('stat: times before the epoch are negative whole milliseconds, rounded down', () => {
  const cwd = path.join(scratch, 'times');
  fs.mkdirSync(cwd);
  // touch takes the nanoseconds that fs.utimesSync (which turns negative numbers into now)
  // cannot give. Windows keeps time in ticks of 100 ns: the least time before the epoch is one.
  const cases = [
    ['epoch', '0', 0n],
    ['before', '-1.5', -1500n],
    ['just-before', windows ? '-0.0000001' : '-0.000000001', -1n],
    ['long-ago', '-2000000000.25', -2000000000250n],
    ['sub-millisecond', '1700000000.1239999', 1700000000123n],
  ];
  for (const [name, seconds] of cases) {
    toolOutput('touch', ['-m', '-d', `@${seconds}`, path.join(cwd, name)]);
  }
  const result = stat(cases.map(([name]) => name), { cwd });
  for (const [name, seconds, millis] of cases) {
    assert.equal(result[name].mtime, millis, `${name}: ${seconds} s`);
  }
});
