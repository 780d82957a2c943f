'use strict';
// The treesum command (the native executable, through the launcher that npm links): one table
// of invocations with their output and exit status, then what other tools make of its output.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');

const bin = path.join(__dirname, '..', '..', 'bin', 'treesum.exe');

const { scratch, home } = require('./fixture')('cli');

const cwd = path.join(scratch, 'repo');
const files = {
  '.gitignore': 'ignored/\n',
  'a.txt': 'one\r\ntwo\r\n',
  'b.txt': 'bee\n',
  'sub/c.txt': 'sea\n',
  'ignored/d.txt': 'dee\n',
  'new\nline.txt': 'odd name\n',
  // In UTF-8 byte order U+E000 comes before U+1F600; in UTF-16 code unit order after it.
  'z\u{1F600}.dat': 'astral\n',
  'z\uE000.dat': 'private use\n',
};
for (const [name, content] of Object.entries(files)) {
  fs.mkdirSync(path.dirname(path.join(cwd, name)), { recursive: true });
  fs.writeFileSync(path.join(cwd, name), content);
}
execFileSync('git', ['init', '-q', cwd], { env: { ...process.env, HOME: home } });
fs.utimesSync(path.join(cwd, 'b.txt'), 0, 1234.5678);

// The tools' digests of each file's normalised content.
const git = {};
const xxh3 = {};
for (const [name, content] of Object.entries(files)) {
  const normalised = path.join(scratch, 'normalised');
  fs.writeFileSync(normalised, content.replace(/\r\n/g, '\n'));
  git[name] = execFileSync('git', ['hash-object', '--no-filters', normalised]).toString().trim();
  const line = execFileSync('xxhsum', ['-H3', normalised]).toString().trim();
  xxh3[name] = line.slice(line.lastIndexOf(' ') + 1);
}

const lines = (entries) => entries.map((entry) => `${entry}\n`).join('');
const escapedNewline = (digest) => `\\${digest}  new\\nline.txt`;

const cases = [
  {
    // A directory that no pattern decides is left to the ignore files.
    args: ['hash-git', '*.txt'],
    stdout: lines([
      ...['a.txt', 'b.txt'].map((n) => `${git[n]}  ${n}`),
      escapedNewline(git['new\nline.txt']),
      `${git['sub/c.txt']}  sub/c.txt`,
    ]),
  },
  {
    args: ['hash-git', '--no-gitignore', '*.txt', '-j', '2'],
    stdout: lines([
      ...['a.txt', 'b.txt', 'ignored/d.txt'].map((n) => `${git[n]}  ${n}`),
      escapedNewline(git['new\nline.txt']),
      `${git['sub/c.txt']}  sub/c.txt`,
    ]),
  },
  {
    args: ['hash-xxh3', '-j3', `--cwd=${cwd}`, '*.txt', '!sub/**'],
    stdout: lines([`${xxh3['a.txt']}  a.txt`, `${xxh3['b.txt']}  b.txt`, escapedNewline(xxh3['new\nline.txt'])]),
  },
  {
    args: ['--json', 'hash-xxh3', 'a.txt'],
    stdout: `${JSON.stringify({ 'a.txt': xxh3['a.txt'] })}\n`,
  },
  {
    // A named file that cannot be read: "null", a line on stderr and status 1, as sha1sum does.
    args: ['hash', 'sub/c.txt', './a.txt', 'a.txt', 'missing', 'sub', '--cwd', cwd],
    status: 1,
    stdout: lines([
      `${git['a.txt']}  a.txt`,
      'null  missing',
      'null  sub',
      `${git['sub/c.txt']}  sub/c.txt`,
    ]),
    stderr: 'treesum: missing: No such file or directory\ntreesum: sub: Is a directory\n',
  },
  {
    args: ['hash', '--json', 'missing', 'b.txt'],
    status: 1,
    stdout: `${JSON.stringify({ 'b.txt': git['b.txt'], missing: null })}\n`,
    stderr: 'treesum: missing: No such file or directory\n',
  },
  {
    args: ['stat', 'b.txt', 'missing'],
    status: 1,
    stdout: '1234567 4  b.txt\n',
    stderr: 'treesum: missing: No such file or directory\n',
  },
  { args: ['hash', '--tag', 'b.txt', 'sub/c.txt'], stdout: lines([`GIT (b.txt) = ${git['b.txt']}`, `GIT (sub/c.txt) = ${git['sub/c.txt']}`]) },
  {
    args: ['hash-xxh3', '--tag', 'new*', 'b.txt'],
    stdout: lines([`XXH3 (b.txt) = ${xxh3['b.txt']}`, `\\XXH3 (new\\nline.txt) = ${xxh3['new\nline.txt']}`]),
  },
  {
    // NUL-terminated records keep the name's own bytes.
    args: ['hash-git', '-0', 'new*', 'b.txt'],
    stdout: `${git['b.txt']}  b.txt\0${git['new\nline.txt']}  new\nline.txt\0`,
  },
  { args: ['glob', '--null', 'new*'], stdout: 'new\nline.txt\0' },
  // A pattern that names a directory selects no file below it: a hint, and status 0.
  {
    args: ['glob', 'sub'],
    stderr: "treesum: 'sub' matches directories; to select the files below one, write 'sub/**'\n",
  },
  {
    args: ['hash-git', 'sub/', 'b.txt'],
    stdout: `${git['b.txt']}  b.txt\n`,
    stderr: "treesum: 'sub/' matches directories; to select the files below one, write 'sub/**'\n",
  },
  { args: ['glob', 'sub/**', 'sub'], stdout: 'sub/c.txt\n' },
  { args: ['stat', '--json', 'b.txt'], stdout: '{"b.txt":{"mtime":"1234567","size":4}}\n' },
  // Paths are relative to --cwd, whatever form it takes.
  { args: ['glob', 'sub/*', '--cwd', cwd], stdout: 'sub/c.txt\n' },
  { args: ['glob', 'sub/*', '--cwd', `${cwd}/sub/..//`], stdout: 'sub/c.txt\n' },
  { args: ['glob', 'c.txt', '--cwd', 'sub'], stdout: 'c.txt\n' },
  {
    // No pattern: every file that the ignore files leave.
    args: ['hash-git', '--cwd', cwd],
    stdout: lines([
      `${git['.gitignore']}  .gitignore`,
      ...['a.txt', 'b.txt'].map((n) => `${git[n]}  ${n}`),
      escapedNewline(git['new\nline.txt']),
      `${git['sub/c.txt']}  sub/c.txt`,
      ...['z\uE000.dat', 'z\u{1F600}.dat'].map((n) => `${git[n]}  ${n}`),
    ]),
  },
  {
    args: ['glob', '--json', '*.txt', '!**/[an]*', '--cwd', cwd],
    stdout: `${JSON.stringify(['b.txt', 'sub/c.txt'])}\n`,
  },
  { args: ['glob', '--', '--cwd'], stdout: '' },
  { args: ['glob', '--json', 'new*'], stdout: `${JSON.stringify(['new\nline.txt'])}\n` },
  { args: ['glob', '*.dat'], stdout: lines(['z\uE000.dat', 'z\u{1F600}.dat']) },
  {
    args: ['hash', 'z\u{1F600}.dat', 'z\uE000.dat'],
    stdout: lines([`${git['z\uE000.dat']}  z\uE000.dat`, `${git['z\u{1F600}.dat']}  z\u{1F600}.dat`]),
  },
  { args: ['--help'], status: 0, stdout: /^usage: treesum COMMAND/ },
  { args: ['help'], status: 0, stdout: /^usage: treesum COMMAND/ },
  { args: ['--version'], stdout: `treesum ${require('../../package.json').version}\n` },
  // A --cwd that does not exist: the library would list nothing; the command says so.
  {
    args: ['hash-git', '--cwd', path.join(cwd, 'nowhere')],
    status: 1,
    stderr: `treesum: --cwd '${path.join(cwd, 'nowhere')}': No such file or directory\n`,
  },
  // Bad arguments: one line on stderr, status 2.
  { args: [], status: 2, stderr: 'treesum: missing command (glob, hash-git, hash-xxh3, hash, stat, check or help)\n' },
  { args: ['frob', 'x'], status: 2, stderr: "treesum: unknown command 'frob'\n" },
  { args: ['hash'], status: 2, stderr: 'treesum: hash needs at least one FILE\n' },
  { args: ['stat'], status: 2, stderr: 'treesum: stat needs at least one FILE\n' },
  { args: ['-j', 'x', 'hash', 'a'], status: 2, stderr: "treesum: -j needs a whole number from 0 to 255, not 'x'\n" },
  { args: ['hash', 'a', '-j', '256'], status: 2, stderr: "treesum: -j needs a whole number from 0 to 255, not '256'\n" },
  { args: ['hash', 'a', '-j'], status: 2, stderr: 'treesum: -j needs a value\n' },
  { args: ['--bogus', 'hash', 'a'], status: 2, stderr: "treesum: unknown option '--bogus'\n" },
  { args: ['hash', 'a', '--cwd'], status: 2, stderr: 'treesum: --cwd needs a value\n' },
  { args: ['check'], status: 2, stderr: 'treesum: check needs one LISTING (- for standard input)\n' },
  { args: ['-c', 'x', 'glob'], status: 2, stderr: "treesum: -c takes the place of a command: unexpected 'glob'\n" },
  { args: ['glob', '--tag'], status: 2, stderr: 'treesum: --tag goes with hash-git, hash-xxh3 and hash\n' },
  { args: ['hash', 'a', '--json', '-0'], status: 2, stderr: 'treesum: --json and -0 cannot be combined\n' },
  { args: ['check', '--json', 'x'], status: 2, stderr: 'treesum: --json goes with glob, hash-git, hash-xxh3, hash and stat\n' },
  // A malformed pattern is a bad argument: the library's message, status 2.
  { args: ['glob', '[abc'], status: 2, stderr: "treesum: error parsing glob '[abc': unclosed character class; missing ']'\n" },
];

const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') };
const treesum = (args, options = {}) => spawnSync(bin, args, { cwd, env, encoding: 'utf8', ...options });

// One subtest a row, so that every bad row is reported.
test('treesum invocations', async (t) => {
  for (const { args, status = 0, stdout = '', stderr = '' } of cases) {
    await t.test(`treesum ${args.join(' ')}`, () => {
      const run = treesum(args);
      assert.equal(run.status, status, run.stderr);
      if (stdout instanceof RegExp) {
        assert.match(run.stdout, stdout);
      } else {
        assert.equal(run.stdout, stdout);
      }
      if (stderr instanceof RegExp) {
        assert.match(run.stderr, stderr);
      } else {
        assert.equal(run.stderr, stderr);
      }
    });
  }
});

test('xxhsum -c accepts the --tag lines of hash-xxh3', () => {
  // xxhsum 0.8.1 reads no escapes, so the name holding a line break stays out; it hashes the
  // bytes as stored, so the file with CR LF line endings does too.
  const run = treesum(['hash-xxh3', '--tag', '!new*', '!a.txt']);
  assert.equal(run.status, 0, run.stderr);
  const listing = path.join(scratch, 'tagged.xxh3');
  fs.writeFileSync(listing, run.stdout);
  const check = spawnSync('xxhsum', ['-c', listing], { cwd, encoding: 'utf8' });
  assert.equal(check.status, 0, check.stdout + check.stderr);
  const ok = check.stdout.split('\n').filter((l) => l.endsWith(': OK'));
  assert.equal(ok.length, run.stdout.split('\n').length - 1, check.stdout);
});

test('-0 records carry a name holding a line break to xargs -0 and back', () => {
  const names = treesum(['glob', '-0', '*.txt', '!a.txt']);
  assert.equal(names.status, 0, names.stderr);
  assert.ok(names.stdout.split('\0').includes('new\nline.txt'));
  // git hash-object reads the very names and agrees with hash-git on each.
  const ids = spawnSync('xargs', ['-0', 'git', 'hash-object', '--no-filters'], {
    cwd,
    input: names.stdout,
    encoding: 'utf8',
  });
  assert.equal(ids.status, 0, ids.stderr);
  const listed = treesum(['hash-git', '-0', '*.txt', '!a.txt']).stdout.split('\0').filter(Boolean);
  assert.deepEqual(
    ids.stdout.trim().split('\n'),
    listed.map((record) => record.slice(0, 40)),
  );
  // check -0 reads the records back: nothing has changed.
  const check = treesum(['check', '-0', '-'], { input: listed.map((r) => `${r}\0`).join('') });
  assert.equal(check.status, 0, check.stdout + check.stderr);
  assert.equal(check.stdout, '');
});

test('check finds the changed, removed and unreadable files of every listing form', async (t) => {
  const forms = [
    { name: 'hash-git lines', args: ['hash-git'] },
    { name: 'hash-xxh3 lines', args: ['hash-xxh3'] },
    { name: 'hash-xxh3 --tag', args: ['hash-xxh3', '--tag'] },
    { name: 'hash-git --tag', args: ['hash-git', '--tag'] },
    { name: 'hash-git --json', args: ['hash-git', '--json'] },
    { name: 'hash-xxh3 --json', args: ['hash-xxh3', '--json'] },
    { name: 'hash-xxh3 -0', args: ['hash-xxh3', '-0'], check: ['-0'] },
    { name: 'hash of named files', args: ['hash', 'keep', 'edit', 'gone', 'dir', 'odd\\name\n'] },
  ];
  let n = 0;
  for (const form of forms) {
    await t.test(form.name, () => {
      const root = path.join(scratch, `check${n++}`);
      fs.mkdirSync(root);
      for (const name of ['keep', 'edit', 'gone', 'dir', 'odd\\name\n']) {
        fs.writeFileSync(path.join(root, name), `${name}\r\n`);
      }
      const listing = path.join(scratch, `listing${n}`);
      const written = treesum([...form.args, '--cwd', root]);
      assert.equal(written.status, 0, written.stderr);
      fs.writeFileSync(listing, written.stdout);
      const check = (extra = []) => treesum(['check', ...(form.check ?? []), listing, '--cwd', root, ...extra]);
      const unchanged = check();
      assert.deepEqual([unchanged.status, unchanged.stdout, unchanged.stderr], [0, '', '']);
      // Same text with other line endings: the same digests, so still unchanged.
      fs.writeFileSync(path.join(root, 'keep'), 'keep\n');
      fs.writeFileSync(path.join(root, 'edit'), 'edited\n');
      fs.writeFileSync(path.join(root, 'odd\\name\n'), 'edited\n');
      fs.rmSync(path.join(root, 'gone'));
      // A directory cannot be read, not even by root.
      fs.rmSync(path.join(root, 'dir'));
      fs.mkdirSync(path.join(root, 'dir'));
      const end = form.check ? '\0' : '\n';
      const odd = form.check ? 'changed  odd\\name\n\0' : '\\changed  odd\\\\name\\n\n';
      const found = check(['-j', '3']);
      assert.equal(found.status, 1, found.stderr);
      assert.deepEqual(
        found.stdout.split(end).sort(),
        ['changed  edit', 'removed  gone', 'unreadable  dir', odd.slice(0, -1), ''].sort(),
      );
    });
  }
});

test('check refuses a listing it cannot read', () => {
  const listing = path.join(scratch, 'not-a-listing');
  fs.writeFileSync(listing, 'a.txt\n');
  const bad = treesum(['check', listing]);
  assert.equal(bad.status, 2);
  assert.equal(bad.stderr, `treesum: ${listing}: record 1 is not what treesum prints\n`);
  const missing = treesum(['check', path.join(scratch, 'no-listing')]);
  assert.equal(missing.status, 1);
  assert.match(missing.stderr, /^treesum: cannot read the listing '.*no-listing': No such file or directory\n$/);
});

test('the launcher finds the executable through the link that npm makes', () => {
  const links = path.join(scratch, 'node_modules', '.bin');
  fs.mkdirSync(links, { recursive: true });
  // npm's link is relative: ../treesum/bin/treesum.exe from node_modules/.bin.
  fs.symlinkSync(path.relative(links, bin), path.join(links, 'treesum'));
  const run = spawnSync(path.join(links, 'treesum'), ['--version'], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout, `treesum ${require('../../package.json').version}\n`);
});

test('a name that is not UTF-8: its own bytes in -0 records and lines, U+FFFD in JSON', () => {
  const root = path.join(scratch, 'latin1');
  fs.mkdirSync(root);
  const name = Buffer.from('caf\xe9.txt', 'latin1');
  fs.writeFileSync(Buffer.concat([Buffer.from(`${root}/`), name]), 'x\n');
  const records = spawnSync(bin, ['glob', '-0', '--cwd', root], { env });
  assert.equal(records.status, 0, records.stderr.toString());
  assert.deepEqual(records.stdout, Buffer.concat([name, Buffer.from('\0')]));
  const lines = spawnSync(bin, ['hash-git', '--cwd', root], { env });
  assert.deepEqual(lines.stdout.subarray(42), Buffer.concat([name, Buffer.from('\n')]));
  // Read back by check: the listing names the very file.
  const check = spawnSync(bin, ['check', '-', '--cwd', root], { env, input: lines.stdout });
  assert.deepEqual([check.status, check.stdout.toString()], [0, '']);
  const json = treesum(['glob', '--json', '--cwd', root]);
  assert.equal(json.stdout, `${JSON.stringify(['caf\uFFFD.txt'])}\n`);
});

test('a backslash, LF or CR anywhere in a name escapes the line, and only such a name', () => {
  const root = path.join(scratch, 'escapes');
  fs.mkdirSync(root);
  // The escaped bytes at the start, inside and at the end of a long name, and names as long
  // without them; "sub/" puts part of the directory in the same stretch of bytes.
  const names = [];
  for (const byte of ['\\', '\n', '\r']) {
    for (const at of [0, 7, 8, 15, 21, 28]) names.push(`${'n'.repeat(at)}${byte}${'m'.repeat(28 - at)}`);
  }
  names.push('n'.repeat(29), 'plain.txt');
  fs.mkdirSync(path.join(root, 'sub'));
  for (const name of names) fs.writeFileSync(path.join(root, 'sub', name), 'x\n');
  const run = treesum(['glob', '--cwd', root]);
  assert.equal(run.status, 0, run.stderr);
  const escape = (name) => name.replace(/\\/g, '\\\\').replace(/\n/g, '\\n').replace(/\r/g, '\\r');
  const expected = names
    .map((name) => `sub/${name}`)
    .sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)))
    .map((name) => (/[\\\n\r]/.test(name) ? `\\${escape(name)}` : name));
  assert.deepEqual(run.stdout.split('\n').slice(0, -1), expected);
});
