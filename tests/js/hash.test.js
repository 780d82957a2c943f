'use strict';
// hash, hashGlobXxhash and hashGlobGit from JavaScript: result shapes, the edge cases of names
// and keys, and digests against git and xxhsum.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const { glob, hash, hashGlobXxhash, hashGlobGit } = require('../..');
const { needsProc, noLinks, posixOnly, windows } = require('./platform');
const { toolOutput } = require('./tools');

const kEmptyBlob = 'e69de29bb2d1d6434b8b29ae775ad8c2e48c5391';
const kEmptyXxh3 = 3244421341483603138n;

const { scratch, tree } = require('./fixture')('hash');
let oracles = 0;

// What the tools say about `content` once normalised (they do not normalise themselves).
function oracle(content) {
  const file = path.join(scratch, `oracle${oracles++}`);
  fs.writeFileSync(file, content);
  const git = toolOutput('git', ['hash-object', '--no-filters', file]).toString().trim();
  const line = toolOutput('xxhsum', ['-H3', file]).toString().trim();
  return { git, xxh3: BigInt(`0x${line.slice(line.lastIndexOf(' ') + 1)}`) };
}

test('hash: names, keys and null values', () => {
  // On Windows the backslash separates: back\slash is slash in the directory back.
  const cwd = tree({
    ...(windows ? { back: null } : {}),
    'a.txt': 'one\r\ntwo\r\n',
    'lf.txt': 'one\ntwo\n',
    empty: '',
    cr: '\r',
    ['__proto__']: 'not a prototype\n',
    'dir/b.txt': 'b\n',
    'back\\slash': 'slash\n',
  });
  const outsideDir = tree({ 'x.txt': 'outside\n' });
  const outside = path.join(outsideDir, 'x.txt');
  const result = hash(
    [
      'a.txt', './a.txt', path.join(cwd, 'a.txt'), 'lf.txt', 'empty', 'cr', '__proto__',
      'dir/b.txt', 'dir', 'missing', '', 'back\\slash', outside,
    ],
    { cwd },
  );
  assert.equal(Object.getPrototypeOf(result), Object.prototype);
  assert.ok(Object.hasOwn(result, '__proto__'));
  const lf = oracle('one\ntwo\n').git;
  assert.deepEqual({ ...result }, {
    'a.txt': lf,
    'lf.txt': lf,
    empty: kEmptyBlob,
    cr: kEmptyBlob,
    ['__proto__']: oracle('not a prototype\n').git,
    'dir/b.txt': oracle('b\n').git,
    dir: null,
    missing: null,
    '': null,
    'back/slash': oracle('slash\n').git,
    // A key has "/" between components on every system.
    [outside.split(path.sep).join('/')]: oracle('outside\n').git,
  });
  assert.deepEqual(hash([], { cwd }), {});
  assert.deepEqual(hash(['a.txt', 'lf.txt'], { cwd, concurrency: 3 }), { 'a.txt': lf, 'lf.txt': lf });
});

test('hash: devices, FIFOs and unreadable files give null without blocking', {
  skip: posixOnly('FIFOs, /dev and a mode that denies reading'),
}, (t) => {
  const cwd = tree({ 'ok.txt': 'ok\n', 'secret.txt': 'secret\n' });
  execFileSync('mkfifo', [path.join(cwd, 'fifo')]);
  fs.chmodSync(path.join(cwd, 'secret.txt'), 0);
  const result = hash(['ok.txt', 'fifo', '/dev/zero', '/dev/null', 'secret.txt'], { cwd });
  assert.equal(result['ok.txt'], oracle('ok\n').git);
  assert.equal(result.fifo, null);
  assert.equal(result['/dev/zero'], null);
  assert.equal(result['/dev/null'], null);
  if (process.getuid() === 0) {
    t.diagnostic('running as root: every file is readable');
    assert.equal(result['secret.txt'], oracle('secret\n').git);
  } else {
    assert.equal(result['secret.txt'], null);
  }
});

// Generated contents across XXH3's length classes, with CR LF and without, binary and text,
// digested through discovery and checked against the tools.
test('hashGlobXxhash and hashGlobGit agree with xxhsum and git', () => {
  let seed = 7;
  const random = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  const alphabet = 'ab\r\n\r\nxyz \t';
  const files = {};
  const expected = {};
  for (const length of [0, 1, 16, 17, 128, 129, 240, 241, 1024, 4100, 9000, 70000]) {
    for (const kind of ['text', 'binary']) {
      let content = Array.from({ length }, () => alphabet[Math.floor(random() * alphabet.length)]).join('');
      const at = Math.min(length >> 1, 7999);
      if (kind === 'binary' && length > 0) content = `${content.slice(0, at)}\0${content.slice(at + 1)}`;
      const name = `src/${kind}/${length}.dat`;
      files[name] = content;
      const normalised = kind === 'binary' && length > 0 ? content : content.replace(/\r\n/g, '\n').replace(/\r$/, '');
      expected[name] = oracle(normalised);
    }
  }
  const cwd = tree(files);
  const xxh3 = hashGlobXxhash(['src/**'], { cwd });
  const git = hashGlobGit(['src/**'], { cwd, concurrency: 2 });
  assert.deepEqual(Object.keys(xxh3).sort(), Object.keys(expected).sort());
  for (const [name, digests] of Object.entries(expected)) {
    assert.equal(typeof xxh3[name], 'bigint', name);
    assert.equal(xxh3[name], digests.xxh3, name);
    assert.equal(git[name], digests.git, name);
  }
  assert.equal(xxh3['src/text/0.dat'], kEmptyXxh3);
  assert.deepEqual(hashGlobGit(['src/**'], { cwd }), git);
});

test('hashGlob*: no match gives {}, cwd naming a file gives the empty key', () => {
  const cwd = tree({ 'a.txt': 'a\r\n', 'b.txt': 'a\n' });
  assert.deepEqual(hashGlobXxhash(['*.none'], { cwd }), {});
  assert.deepEqual(hashGlobGit(['*.none'], { cwd }), {});
  const file = path.join(cwd, 'a.txt');
  const { git, xxh3 } = oracle('a\n');
  assert.deepEqual(hashGlobXxhash(['**'], { cwd: file }), { '': xxh3 });
  assert.deepEqual(hashGlobGit(['**'], { cwd: file }), { '': git });
  const both = hashGlobGit(['*.txt'], { cwd });
  assert.equal(both['a.txt'], both['b.txt']);
});

test('followLinks: false hashes a link as git records it, in both forms', { skip: noLinks }, async () => {
  const cwd = tree({ 'a.txt': 'one\n', 'sub/b.txt': 'two\n' });
  fs.symlinkSync('a.txt', path.join(cwd, 'to-file'));
  fs.symlinkSync('no/where', path.join(cwd, 'dangling'));
  fs.symlinkSync('/etc/passwd', path.join(cwd, 'outside'));
  fs.symlinkSync('sub', path.join(cwd, 'to-dir'));
  const env = { ...process.env, GIT_DIR: path.join(cwd, '.git'), GIT_WORK_TREE: cwd };
  toolOutput('git', ['init', '-q', cwd]);
  toolOutput('git', ['add', '-A'], { env });
  const recorded = {};
  for (const line of toolOutput('git', ['ls-files', '-s'], { env }).toString().trim().split('\n')) {
    const [, id] = line.split(' ');
    recorded[line.slice(line.indexOf('\t') + 1)] = id;
  }
  const promises = require('../../promises');
  const options = { cwd, followLinks: false };
  // Every link is listed, as git lists it: dangling, to a directory (not entered) or not.
  assert.deepEqual(hashGlobGit([], options), recorded);
  assert.deepEqual(await promises.hashGlobGit([], options), recorded);
  assert.deepEqual(glob(['to-*', 'dangling'], options).sort(), ['dangling', 'to-dir', 'to-file'].map((n) => path.join(cwd, n)));
  const { dangling } = recorded;
  assert.deepEqual(hash(['dangling', 'outside'], options), { dangling, outside: recorded.outside });
  assert.deepEqual(await promises.hash(['dangling'], options), { dangling });
  // The default follows: the link's value is its target's, and only links to files are listed.
  const followed = hashGlobGit([], { cwd });
  assert.equal(followed['to-file'], recorded['a.txt']);
  assert.deepEqual(Object.keys(followed).sort(), ['a.txt', 'outside', 'sub/b.txt', 'to-file']);
  assert.deepEqual(hash(['dangling'], { cwd }), { dangling: null });
});

// The pool is one for the process: worker threads hashing while the main thread does must all
// get whole, equal results.
test('hash and hashGlobGit from several worker threads at once', async () => {
  const { Worker } = require('node:worker_threads');
  const files = {};
  for (let i = 0; i < 200; i++) files[`d${i % 5}/f${i}.txt`] = `file ${i}\r\n`.repeat(i % 17);
  const cwd = tree(files);
  const packageRoot = path.join(__dirname, '..', '..');
  const code = `
    const { parentPort, workerData } = require('node:worker_threads');
    const t = require(${JSON.stringify(packageRoot)});
    const results = [];
    for (let round = 0; round < 5; round++) {
      results.push(t.hashGlobGit(['**/*.txt'], { cwd: workerData }));
      results.push(t.hash(Object.keys(results[0]), { cwd: workerData }));
    }
    parentPort.postMessage(results);`;
  const workers = Array.from({ length: 4 }, () => new Worker(code, { eval: true, workerData: cwd }));
  const done = workers.map((worker) => new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  }));
  const expected = hashGlobGit(['**/*.txt'], { cwd });
  assert.equal(Object.keys(expected).length, 200);
  for (let i = 0; i < 5; i++) assert.deepEqual(hash(Object.keys(expected), { cwd }), expected);
  for (const results of await Promise.all(done)) {
    for (const result of results) assert.deepEqual(result, expected);
  }
});

// Which call fixes the size of the process's pool, seen as the threads the process gains (the
// pool's threads have all started when the call that creates it returns). Each row runs in a
// fresh process whose default pool size is 5.
test('the pool size: the hashing exports ask for it first, stat and glob never do', {
  skip: needsProc('threads'),
}, () => {
  const cwd = tree({ 'a.txt': 'a', 'b.txt': 'b' });
  const packageRoot = path.join(__dirname, '..', '..');
  const rows = [
    // [calls, threads gained]
    ['hash(["a.txt"], { cwd, concurrency: 3 })', 3],
    ['hash([], { cwd, concurrency: 3 })', 3],
    ['hashGlobXxhash(["nothing"], { cwd, concurrency: 3 })', 3],
    ['hashGlobGit(["*.txt"], { cwd, concurrency: 2 }); hash(["a.txt"], { cwd, concurrency: 4 })', 2],
    ['hash(["a.txt"], { cwd, concurrency: 0 })', 5],
    ['stat(["a.txt", "b.txt"], { cwd, concurrency: 3 }); hash([], { cwd, concurrency: 2 })', 5],
    ['glob(["*.txt"], { cwd, concurrency: 3 }); hash([], { cwd })', 5],
  ];
  for (const [calls, gained] of rows) {
    const code = `
      const fs = require('node:fs');
      const { hash, hashGlobXxhash, hashGlobGit, glob, stat } = require(${JSON.stringify(packageRoot)});
      const cwd = ${JSON.stringify(cwd)};
      const threads = () => fs.readdirSync('/proc/self/task').length;
      const before = threads();
      ${calls};
      process.stdout.write(String(threads() - before));`;
    const env = { ...process.env, TREESUM_NUM_THREADS: '5' };
    const output = execFileSync(process.execPath, ['-e', code], { env }).toString();
    assert.equal(Number(output), gained, calls);
  }
});

// The three entry points run one pipeline: for a tree of odd names the synchronous call and the
// promise give equal objects (own properties, "__proto__" among them), and the command prints
// the same map. Names whose bytes are not valid UTF-8, or that hold a backslash, are keyed by
// text in the library (U+FFFD, "/") and printed as their bytes by the command, so only the two
// library forms are compared for them.
test('the synchronous call, the promise and the command give one map for odd names', async () => {
  const promises = require('../../promises');
  // Windows allows no control character, '"' or '*' in a name, and keeps names as UTF-16:
  // there neither bytes nor a backslash make a name of their own.
  const names = [
    'plain.txt', 'with space.txt', 'tab\there', 'new\nline', 'cr\rname', 'quote"s', "apo'strophe",
    'ünïcödé.txt', 'e\u0301.txt', '\u00e9.txt', '😀.txt', '__proto__', 'constructor', 'toString',
    '0', '10', '2', '-dash', '#hash', '!bang', '[brackets]', '*star', '%41', '.hidden',
    'dir with space/nested name', 'd/__proto__', 'd/e/f/deep.txt',
  ].filter((name) => !windows || !/[\t\n\r"*]/.test(name));
  const cwd = tree(Object.fromEntries(names.map((name, i) => [name, `line ${i}\r\n`.repeat(i)])));
  const libraryOnly = new Set(windows ? [] : ['bad-\ufffd\ufffd.txt', 'back/slash']);
  if (!windows) {
    fs.writeFileSync(Buffer.from(`${cwd}/bad-\xff\xfe.txt`, 'latin1'), 'bytes');
    fs.writeFileSync(path.join(cwd, 'back\\slash'), 'slash');
  }
  const bin = path.join(__dirname, '..', '..', 'bin', 'treesum');
  const sorted = (object) => Object.entries(object).sort(([a], [b]) => (a < b ? -1 : 1));
  for (const [name, command, printed] of [
    ['hashGlobGit', 'hash-git', (digest) => digest],
    ['hashGlobXxhash', 'hash-xxh3', (digest) => digest.toString(16).padStart(16, '0')],
  ]) {
    const sync = { hashGlobGit, hashGlobXxhash }[name]([], { cwd });
    const promised = await promises[name]([], { cwd });
    assert.equal(Object.getPrototypeOf(sync), Object.prototype, name);
    assert.ok(Object.hasOwn(sync, '__proto__') && Object.hasOwn(promised, '__proto__'), name);
    assert.deepEqual(sorted(promised), sorted(sync), name);
    assert.deepEqual(Object.keys(sync).sort(), [...names, ...libraryOnly].sort(), name);
    const run = execFileSync(bin, [command, '--json', '--cwd', cwd]).toString();
    const expected = Object.fromEntries(
      sorted(sync).filter(([key]) => !libraryOnly.has(key)).map(([key, digest]) => [key, printed(digest)]),
    );
    const listed = Object.fromEntries(
      sorted(JSON.parse(run)).filter(([key]) => !key.includes('\\') && !/[\udc80-\udcff]/.test(key)),
    );
    assert.deepEqual(sorted(listed), sorted(expected), name);
  }
});
