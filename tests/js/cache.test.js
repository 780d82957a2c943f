'use strict';
// The `cache` option of the hashing functions, synchronous and promise forms: the same results
// as without it whatever state the cache file is in, the file kept when nothing changed, and a
// cache that cannot be written reported as a process warning.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { spawnSync } = require('node:child_process');

const sync = require('../..');
const promises = require('../../promises');

const { notADirectory } = require('./platform');
const { scratch, tree } = require('./fixture')('cache');

const kFiles = {
  'a.txt': 'one\r\ntwo\r\n',
  'dir/b.txt': 'b\n',
  'dir/bin': Buffer.from([0, 1, 2, 13, 10]),
  empty: '',
};

// Every hashing function in both forms, as (cwd, options) → a promise of its result.
const calls = [];
for (const [form, api] of [
  ['sync', sync],
  ['promise', promises],
]) {
  const run = (f) => (cwd, options) => Promise.resolve(f(cwd, options));
  calls.push([`${form} hashGlobXxhash`, run((cwd, o) => api.hashGlobXxhash([], { cwd, ...o }))]);
  calls.push([`${form} hashGlobGit`, run((cwd, o) => api.hashGlobGit([], { cwd, ...o }))]);
  calls.push([
    `${form} hash`,
    run((cwd, o) => api.hash(['a.txt', 'dir/b.txt', 'dir/bin', 'empty', 'gone'], { cwd, ...o })),
  ]);
}

const bin = path.join(__dirname, '..', '..', 'bin', 'treesum');
const treesum = (cwd, args) => {
  const { status, stdout, stderr } = spawnSync(bin, ['--cwd', cwd, ...args], { encoding: 'utf8' });
  return { status, stdout, stderr };
};
// The command's digest invocations, each with and without a cache.
const commands = [['hash-xxh3'], ['hash-git'], ['hash-git', '--raw'], ['hash', 'a.txt', 'dir/b.txt', 'gone']];

const sorted = (result) => Object.entries(result).sort(([a], [b]) => (a < b ? -1 : a > b));

// The warnings of type TreesumCacheWarning that `body()` leads to.
async function cacheWarnings(body) {
  const seen = [];
  const listener = (warning) => {
    if (warning.name === 'TreesumCacheWarning') seen.push(warning.message);
  };
  process.on('warning', listener);
  try {
    await body();
    // Warnings are emitted on the next tick.
    await new Promise((resolve) => setImmediate(resolve));
  } finally {
    process.off('warning', listener);
  }
  return seen;
}

test('results equal the uncached ones: cold, warm, changed, shrunk, corrupt, other kind', async () => {
  let n = 0;
  for (const [name, call] of calls) {
    const cwd = tree(kFiles);
    const cache = path.join(scratch, `cache${n++}`);
    const check = async (step) => {
      const expected = sorted(await call(cwd, {}));
      assert.deepEqual(sorted(await call(cwd, { cache })), expected, `${name}: ${step}`);
    };
    await check('cold');
    assert.ok(fs.statSync(cache).size > 0, `${name}: the cache is written`);
    await check('warm');
    fs.writeFileSync(path.join(cwd, 'a.txt'), 'changed, longer\n');
    await check('changed');
    fs.rmSync(path.join(cwd, 'dir'), { recursive: true });
    await check('shrunk');
    fs.writeFileSync(cache, 'not a cache');
    await check('corrupt');
    assert.notEqual(fs.readFileSync(cache, 'latin1'), 'not a cache', `${name}: rewritten`);
    // The other digest kind from the same file.
    assert.deepEqual(
      sorted(await promises.hashGlobXxhash([], { cwd, cache })),
      sorted(sync.hashGlobXxhash([], { cwd })),
      `${name}: then XXH3`,
    );
    await check('after the other kind');
  }
});

test('a warm call on an unchanged tree leaves the cache file alone', async () => {
  const cwd = tree(kFiles);
  const cache = path.join(scratch, 'kept');
  // Until the files are older than the racy margin, every call reads them again.
  await new Promise((resolve) => setTimeout(resolve, 1100));
  for (const [name, call] of calls) {
    await call(cwd, { cache });
    const written = fs.statSync(cache).ino;
    await call(cwd, { cache });
    assert.equal(fs.statSync(cache).ino, written, `${name}: nothing changed, nothing written`);
  }
  for (const args of commands) {
    treesum(cwd, [...args, '--cache', cache]);
    const written = fs.statSync(cache).ino;
    treesum(cwd, [...args, '--cache', cache]);
    assert.equal(fs.statSync(cache).ino, written, `${args.join(' ')}: nothing written`);
  }
  fs.writeFileSync(path.join(cwd, 'a.txt'), 'new\n');
  const before = fs.statSync(cache).ino;
  const result = sync.hashGlobGit([], { cwd, cache });
  assert.equal(result['a.txt'], sync.hash(['a.txt'], { cwd })['a.txt']);
  assert.notEqual(fs.statSync(cache).ino, before, 'a changed file is written');
});

test('a cache that cannot be written is a warning, and the result stands', async () => {
  const cwd = tree(kFiles);
  fs.writeFileSync(path.join(scratch, 'plain-file'), '');
  const cache = path.join(scratch, 'plain-file', 'cache');
  for (const [name, call] of calls) {
    let result;
    const warnings = await cacheWarnings(async () => {
      result = await call(cwd, { cache });
    });
    assert.deepEqual(sorted(result), sorted(await call(cwd, {})), name);
    assert.equal(warnings.length, 1, name);
    assert.ok(warnings[0].endsWith(`to write the digest cache \`${cache}\` (creating): ${notADirectory}`), `${name}: ${warnings[0]}`);
  }
  // Without a cache, or with one that works, no warning.
  const quiet = await cacheWarnings(() => sync.hashGlobGit([], { cwd, cache: path.join(scratch, 'ok') }));
  assert.deepEqual(quiet, []);
});

test('the cache option must be a string', () => {
  const cwd = tree(kFiles);
  assert.throws(() => sync.hashGlobGit([], { cwd, cache: 5 }), {
    code: 'StringExpected',
    message: /on PartialHashGlobOptions\.cache$/,
  });
  assert.deepEqual(sorted(sync.hashGlobGit([], { cwd, cache: undefined })), sorted(sync.hashGlobGit([], { cwd })));
});

test('the command: --cache gives the same output and status, and a failed write is a warning', () => {
  const cwd = tree(kFiles);
  const cache = path.join(scratch, 'command-cache');
  const unwritable = path.join(scratch, 'plain-file', 'command-cache');
  fs.writeFileSync(path.join(scratch, 'plain-file'), '');
  for (const step of ['cold', 'warm', 'changed']) {
    if (step === 'changed') fs.writeFileSync(path.join(cwd, 'dir/b.txt'), 'bee, longer\n');
    for (const args of commands) {
      const expected = treesum(cwd, args);
      const what = `${args.join(' ')}, ${step}`;
      assert.deepEqual(treesum(cwd, [...args, '--cache', cache]), expected, what);
      const warned = treesum(cwd, [...args, '--cache', unwritable]);
      assert.deepEqual([warned.status, warned.stdout], [expected.status, expected.stdout], what);
      assert.equal(
        warned.stderr,
        `${expected.stderr}treesum: warning: failed to write the digest cache \`${unwritable}\` (creating): ${notADirectory}\n`,
        what,
      );
    }
  }
  // check, through the same cache: a listing verified, then a change found.
  const listing = treesum(cwd, ['hash-git']).stdout;
  fs.writeFileSync(path.join(scratch, 'listing'), listing);
  const check = () => treesum(cwd, ['check', '--cache', cache, path.join(scratch, 'listing')]);
  assert.equal(check().status, 0);
  assert.equal(check().status, 0);
  fs.writeFileSync(path.join(cwd, 'a.txt'), 'other\n');
  const changed = check();
  assert.equal(changed.status, 1);
  assert.match(changed.stdout, /^a\.txt: FAILED$/m);
  assert.equal(treesum(cwd, ['glob', '--cache', cache]).status, 2);
});
