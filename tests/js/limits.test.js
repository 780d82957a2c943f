'use strict';
// The file-system layer under hostile input and lowered limits: a cwd holding a NUL byte, the
// current directory spelled several ways, paths longer than PATH_MAX, two spare descriptors and
// a capped address space. Limits are lowered in a child process only.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const fixture = require('./fixture.js');
const { posixOnly, windows } = require('./platform');
const { toolOutput } = require('./tools');

// The package under test; the children load it too.
const pkg = process.env.TREESUM_PACKAGE || path.join(__dirname, '..', '..');
const treesum = require(pkg);

const { home, tree } = fixture('limits');
process.env.GIT_CONFIG_NOSYSTEM = '1';

// An address-space cap leaves AddressSanitizer no room for its shadow memory.
const sanitized = /asan/.test(process.env.LD_PRELOAD || '');

// `dirs` directories of `per` files each, every tenth with a .gitignore, in a git repository.
function wideTree(dirs, per) {
  const root = tree({ '.gitignore': '*.skip\n' });
  toolOutput('git', ['init', '-q'], { cwd: root });
  for (let d = 0; d < dirs; d++) {
    const dir = path.join(root, `d${d % 10}`, `e${d}`);
    fs.mkdirSync(dir, { recursive: true });
    if (d % 10 === 0) fs.writeFileSync(path.join(dir, '.gitignore'), `f0\n`);
    for (let f = 0; f < per; f++) fs.writeFileSync(path.join(dir, `f${f}`), `${d} ${f}\n`);
    fs.writeFileSync(path.join(dir, 'x.skip'), '');
  }
  return root;
}

const json = (value) => JSON.stringify(value, (k, v) => (typeof v === 'bigint' ? `${v}n` : v));
const sortedKeys = (object) => Object.fromEntries(Object.entries(object).sort());

// Runs `body` (the source of a function of the add-on) in a new node process under `prlimit`
// options (with none, where there is no prlimit, directly); returns how the process ended and
// what the function returned or threw.
function inChild(body, { limits = [], env = {} } = {}) {
  const script = `
    const treesum = require(${JSON.stringify(pkg)});
    const json = ${json.toString()};
    let outcome;
    try { outcome = { value: (${body})(treesum) }; }
    catch (e) { outcome = { error: e.code + ': ' + e.message }; }
    process.stdout.write(json(outcome));`;
  const command = limits.length > 0 ? ['prlimit', ...limits, '--', process.execPath] : [process.execPath];
  const run = spawnSync(command[0], [...command.slice(1), '-e', script], {
    encoding: 'utf8',
    env: { ...process.env, ...env },
    timeout: 300_000,
    maxBuffer: 1 << 28,
  });
  if (run.error) throw run.error;
  const ended = { status: run.status, signal: run.signal, stderr: run.stderr.slice(0, 2000) };
  try {
    return { ...ended, ...JSON.parse(run.stdout) };
  } catch {
    return { ...ended, stdout: run.stdout.slice(0, 200) };
  }
}

test('a cwd holding a NUL byte names no directory: every export gives the empty result', () => {
  const cwd = tree({ '.git/HEAD': 'ref: refs/heads/main\n', 'a.txt': 'a\n', 'sub/b.txt': 'b\n' });
  // Under a memory cap, since the text before the NUL names a directory that a walk of the
  // whole text would list again and again, without end (Windows caps no address space: there
  // the child's time runs out instead).
  const out = inChild(
    `(t) => {
      const options = { cwd: ${JSON.stringify(cwd)} + '\\0/x' };
      return [t.glob(['**/*'], options), t.hashGlobXxhash(['**/*'], options),
              t.hashGlobGit([], options), t.hash(['a.txt'], options), t.stat(['a.txt'], options)];
    }`,
    { limits: sanitized || windows ? [] : [`--as=${2 ** 31}`] },
  );
  assert.deepEqual(
    { status: out.status, signal: out.signal, value: out.value },
    { status: 0, signal: null, value: [[], {}, {}, { 'a.txt': null }, {}] },
  );
});

test('the current directory gives the same files however cwd spells it', (t) => {
  const cwd = tree({
    '.a/b': 'x\n', 'c/d': 'y\n', 'c/e': 'z\n', e: '', f: '', g: '', keep: '',
    '.gitignore': '.a/b\n/c/d\n', '.ignore': '/e\n', 'info-exclude': '',
  });
  toolOutput('git', ['init', '-q'], { cwd });
  fs.writeFileSync(path.join(cwd, '.git/info/exclude'), '/f\n');
  const excludes = path.join(home, 'global-ignore');
  fs.writeFileSync(excludes, 'g\n');
  fs.writeFileSync(path.join(home, '.gitconfig'), `[core]\n\texcludesFile = ${excludes}\n`);
  t.after(() => fs.rmSync(path.join(home, '.gitconfig')));
  const before = process.cwd();
  process.chdir(cwd);
  t.after(() => process.chdir(before));

  const strip = (spelling, paths) =>
    paths.map((p) => p.slice(spelling.length).replace(/^\/+/, '')).sort();
  const patternLists = [[], ['.a/*', 'c/*', '!c/e'], ['**/*', '!/e']];
  const expected = patternLists.map((patterns) => ({
    glob: strip(cwd, treesum.glob(patterns, { cwd })),
    git: sortedKeys(treesum.hashGlobGit(patterns, { cwd })),
  }));
  assert.deepEqual(expected[0].glob, ['.gitignore', '.ignore', 'c/e', 'info-exclude', 'keep']);
  for (const spelling of ['.', './', './.', '././', './/', './././', './/.']) {
    patternLists.forEach((patterns, i) => {
      const got = {
        glob: strip(spelling, treesum.glob(patterns, { cwd: spelling })),
        git: sortedKeys(treesum.hashGlobGit(patterns, { cwd: spelling })),
      };
      assert.deepEqual(got, expected[i], `cwd ${json(spelling)}, patterns ${json(patterns)}`);
    });
  }
});

test('a file deeper than the path limit that the walk lists is hashed, stated and read by hash', (t) => {
  const cwd = tree({});
  // "d/" each: over PATH_MAX (4096 bytes) below cwd; on Windows over MAX_PATH (260 characters),
  // beyond which a path opens only in its \\?\ form.
  const depth = windows ? 200 : 2100;
  if (windows) {
    // Windows takes whole paths of up to 32767 characters, and removes them too.
    const dir = path.join(cwd, ...Array(depth).fill('d'));
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'deep.txt'), 'deep\r\n');
  } else {
    // `rm` removes trees deeper than PATH_MAX, which fs.rmSync cannot.
    t.after(() => execFileSync('rm', ['-rf', cwd]));
    const before = process.cwd();
    process.chdir(cwd);
    try {
      for (let i = 0; i < depth; i++) {
        fs.mkdirSync('d');
        process.chdir('d');
      }
      fs.writeFileSync('deep.txt', 'deep\r\n');
    } finally {
      process.chdir(before);
    }
  }
  const name = `${'d/'.repeat(depth)}deep.txt`;
  const expected = toolOutput('git', ['hash-object', '--stdin'], { input: 'deep\n' })
    .toString()
    .trim();
  assert.deepEqual(treesum.glob(['**/deep.txt'], { cwd }), [`${cwd}/${name}`]);
  assert.deepEqual(treesum.hashGlobGit(['**/deep.txt'], { cwd }), { [name]: expected });
  assert.equal(typeof treesum.hashGlobXxhash(['**/deep.txt'], { cwd })[name], 'bigint');
  assert.deepEqual(treesum.hash([name, `${cwd}/${name}`], { cwd }), { [name]: expected });
  assert.equal(treesum.stat([name], { cwd })[name]?.size, 6);
});

// Fills the holes below the highest open descriptor, then lowers the soft limit so that
// exactly `spare` descriptors remain free; runs in the child, before the calls under test. A
// first child process makes node open what it keeps for child processes before the count.
const leaveSpare = `(spare) => {
  const fs = require('node:fs');
  require('node:child_process').execFileSync('true');
  const open = fs.readdirSync('/proc/self/fd').map(Number);
  const highest = Math.max(...open);
  for (let fd; (fd = fs.openSync('/dev/null', 'r')) <= highest;);
  fs.closeSync(highest + 1);
  const hard = /Max open files\\s+\\S+\\s+(\\S+)/.exec(fs.readFileSync('/proc/self/limits', 'utf8'))[1];
  require('node:child_process').execFileSync('prlimit',
    ['--pid', String(process.pid), '--nofile=' + (highest + 1 + spare) + ':' + hard]);
}`;

test('with two descriptors to spare every export finishes with the full result', {
  skip: posixOnly('a limit of open descriptors'),
}, () => {
  const cwd = wideTree(300, 10);
  const files = Object.keys(treesum.hashGlobGit([], { cwd })).sort();
  assert.equal(files.length, 300 * 10 - 30 + 30 + 1); // f0 ignored in 30 dirs; the .gitignores
  const out = inChild(
    `(t) => {
      const options = { cwd: ${JSON.stringify(cwd)}, concurrency: 8 };
      const sorted = (o) => Object.fromEntries(Object.entries(o).sort());
      const names = ${JSON.stringify(files)};
      const full = {
        glob: t.glob([], options).sort(), git: sorted(t.hashGlobGit([], options)),
        xxh3: sorted(t.hashGlobXxhash([], options)), hash: sorted(t.hash(names, options)),
        stat: Object.keys(t.stat(names, options)).sort(),
      };
      (${leaveSpare})(2);
      const started = Date.now();
      const spare = {
        glob: t.glob([], options).sort(), git: sorted(t.hashGlobGit([], options)),
        xxh3: sorted(t.hashGlobXxhash([], options)), hash: sorted(t.hash(names, options)),
        stat: Object.keys(t.stat(names, options)).sort(),
      };
      return { ms: Date.now() - started, same: json(full) === json(spare),
               counts: Object.values(spare).map((v) => Object.keys(v).length) };
    }`,
    { env: { TREESUM_NUM_THREADS: '16' } },
  );
  assert.equal(out.error, undefined, out.error);
  assert.equal(out.status, 0, json(out));
  assert.deepEqual(out.value.counts, Array(5).fill(files.length));
  assert.ok(out.value.same, json(out));
});

test('with no descriptor to spare the call fails, naming the shortage', {
  skip: posixOnly('a limit of open descriptors'),
}, () => {
  const cwd = wideTree(3, 2);
  const out = inChild(`(t) => {
    const options = { cwd: ${JSON.stringify(cwd)} };
    t.hashGlobGit([], options);
    (${leaveSpare})(0);
    return t.hashGlobGit([], options);
  }`);
  assert.equal(out.status, 0, json(out));
  assert.match(out.error, /^GenericFailure: too many open files in the process \(EMFILE\) while /);
});

// Out of memory on a walker or pool thread must be the call's error, not the end of the host.
// Each of the many threads gets its own allocator arena of reserved address space, which the
// cap does not leave room for: allocations fail on the library's threads, at whichever point.
// V8 may still meet the cap in its own heap and end the process itself, as it does in any
// program under such a cap: that is told apart by its message and is not the library's.
test('memory running out on the library threads is an error of the call', {
  skip: posixOnly('an address-space cap') || sanitized,
}, () => {
  const cwd = wideTree(100, 50);
  const names = Object.keys(treesum.hashGlobGit([], { cwd }));
  const cases = [
    { name: 'stat', call: `t.stat(${json(names)}, { cwd: ${json(cwd)} })` },
    { name: 'hash', call: `t.hash(${json(names)}, { cwd: ${json(cwd)} })` },
    { name: 'hashGlobGit', call: `t.hashGlobGit([], { cwd: ${json(cwd)}, concurrency: 64 })` },
    { name: 'glob', call: `t.glob([], { cwd: ${json(cwd)} + '/'.repeat(200000), concurrency: 64 })` },
  ];
  const outcomes = {};
  for (const c of cases) {
    // Each several times: where the allocation fails is a race.
    for (let round = 0; round < 3; round++) {
      const out = inChild(`(t) => { const r = ${c.call}; return Object.keys(r).length; }`, {
        limits: [`--as=${Math.round(1.1 * 2 ** 30)}`],
        env: { TREESUM_NUM_THREADS: '96' },
      });
      let seen = 'complete';
      if (out.error) seen = out.error;
      if (out.signal) {
        seen = /JavaScript heap out of memory/.test(out.stderr)
          ? 'V8 heap out of memory'
          : `killed by ${out.signal}: ${out.stderr.split('\n').slice(0, 2).join(' ')}`;
      }
      outcomes[`${c.name} ${round}`] = seen;
    }
  }
  for (const [run, seen] of Object.entries(outcomes)) {
    assert.match(seen, /^(complete|GenericFailure: out of memory.*|V8 heap out of memory)$/, run);
  }
  // The cap must bite on the library's threads somewhere, or the test shows nothing.
  assert.ok(Object.values(outcomes).some((seen) => seen.startsWith('GenericFailure')), json(outcomes));
});
