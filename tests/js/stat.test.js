'use strict';
// stat from JavaScript: the record's shape, keys, left-out paths and times around the epoch.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const { stat } = require('../..');

const { scratch } = require('./fixture')('stat');

test('stat: records, keys and left-out paths', () => {
  const cwd = path.join(scratch, 'tree');
  fs.mkdirSync(path.join(cwd, 'dir'), { recursive: true });
  fs.writeFileSync(path.join(cwd, 'a.txt'), '12345');
  fs.writeFileSync(path.join(cwd, 'back\\slash'), 'xy');
  fs.writeFileSync(path.join(cwd, '__proto__'), 'abc');
  fs.symlinkSync(path.join(cwd, 'a.txt'), path.join(cwd, 'link'));
  fs.symlinkSync(path.join(cwd, 'nowhere'), path.join(cwd, 'dangling'));
  fs.utimesSync(path.join(cwd, 'a.txt'), 0, 1.9999);
  const names = [
    'a.txt', './a.txt', path.join(cwd, 'a.txt'), 'link', 'dangling', 'missing', 'dir', '', '.',
    'back\\slash', '__proto__', 'a.txt/below',
  ];
  const result = stat(names, { cwd, gitignore: false, concurrency: 1 });
  assert.equal(Object.getPrototypeOf(result), Object.prototype);
  assert.deepEqual(Object.keys(result).sort(), ['', '__proto__', 'a.txt', 'back/slash', 'dir', 'link']);
  assert.deepEqual(Object.keys(result['a.txt']), ['mtime', 'size']);
  assert.deepEqual(result['a.txt'], { mtime: 1999n, size: 5 });
  assert.deepEqual(result.link, { mtime: 1999n, size: 5 });
  assert.deepEqual(result['back/slash'].size, 2);
  assert.deepEqual(result['__proto__'].size, 3);
  const dir = fs.statSync(path.join(cwd, 'dir'), { bigint: true });
  assert.deepEqual(result.dir, { mtime: dir.mtimeNs / 1000000n, size: Number(dir.size) });
  assert.equal(result[''].size, Number(fs.statSync(cwd).size));
  assert.deepEqual(stat([], { cwd }), {});
  assert.deepEqual(stat(['missing'], { cwd }), {});
});

test('stat: times before the epoch are negative whole milliseconds, rounded down', () => {
  const cwd = path.join(scratch, 'times');
  fs.mkdirSync(cwd);
  // touch takes the nanoseconds that fs.utimesSync (which turns negative numbers into now)
  // cannot give.
  const cases = [
    ['epoch', '0', 0n],
    ['before', '-1.5', -1500n],
    ['just-before', '-0.000000001', -1n],
    ['long-ago', '-2000000000.25', -2000000000250n],
    ['sub-millisecond', '1700000000.1239999', 1700000000123n],
  ];
  for (const [name, seconds] of cases) {
    execFileSync('touch', ['-m', '-d', `@${seconds}`, path.join(cwd, name)]);
  }
  const result = stat(cases.map(([name]) => name), { cwd });
  for (const [name, seconds, millis] of cases) {
    assert.equal(result[name].mtime, millis, `${name}: ${seconds} s`);
  }
});
