'use strict';
// The treesum command: one table of invocations with their output and exit status.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');

const bin = path.join(__dirname, '..', '..', 'bin', 'treesum.js');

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
    stdout: `${JSON.stringify({ 'a.txt': BigInt(`0x${xxh3['a.txt']}`).toString() })}\n`,
  },
  {
    args: ['hash', 'sub/c.txt', './a.txt', 'missing', '--cwd', cwd],
    stdout: lines([`${git['a.txt']}  a.txt`, 'null  missing', `${git['sub/c.txt']}  sub/c.txt`]),
  },
  {
    args: ['hash', '--json', 'missing', 'b.txt'],
    stdout: `${JSON.stringify({ 'b.txt': git['b.txt'], missing: null })}\n`,
  },
  { args: ['stat', 'b.txt', 'missing'], stdout: '1234567 4  b.txt\n' },
  { args: ['stat', '--json', 'b.txt'], stdout: '{"b.txt":{"mtime":"1234567","size":4}}\n' },
  { args: ['glob', 'sub/*', '--cwd', cwd], stdout: `${path.join(cwd, 'sub/c.txt')}\n` },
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
    stdout: `${JSON.stringify([path.join(cwd, 'b.txt'), path.join(cwd, 'sub/c.txt')])}\n`,
  },
  { args: ['glob', '--', '--cwd'], stdout: '' },
  { args: ['glob', '*.dat'], stdout: lines([path.join(cwd, 'z\uE000.dat'), path.join(cwd, 'z\u{1F600}.dat')]) },
  {
    args: ['hash', 'z\u{1F600}.dat', 'z\uE000.dat'],
    stdout: lines([`${git['z\uE000.dat']}  z\uE000.dat`, `${git['z\u{1F600}.dat']}  z\u{1F600}.dat`]),
  },
  { args: ['--help'], status: 0, stdout: /^usage: treesum COMMAND/ },
  // Bad arguments: one line on stderr, status 2.
  { args: [], status: 2, stderr: 'treesum: missing command (glob, hash-git, hash-xxh3, hash or stat)\n' },
  { args: ['frob', 'x'], status: 2, stderr: "treesum: unknown command 'frob'\n" },
  { args: ['hash'], status: 2, stderr: 'treesum: hash needs at least one FILE\n' },
  { args: ['stat'], status: 2, stderr: 'treesum: stat needs at least one FILE\n' },
  { args: ['-j', 'x', 'hash', 'a'], status: 2, stderr: "treesum: -j needs a whole number from 0 to 255, not 'x'\n" },
  { args: ['hash', 'a', '-j', '256'], status: 2, stderr: "treesum: -j needs a whole number from 0 to 255, not '256'\n" },
  { args: ['hash', 'a', '-j'], status: 2, stderr: 'treesum: -j needs a value\n' },
  { args: ['--bogus', 'hash', 'a'], status: 2, stderr: "treesum: unknown option '--bogus'\n" },
  { args: ['hash', 'a', '--cwd'], status: 2, stderr: 'treesum: --cwd needs a value\n' },
  // What the library throws: its code and message, status 1.
  { args: ['glob', '[abc'], status: 1, stderr: /^treesum: InvalidArg: error parsing glob '\[abc': [^\n]+\n$/ },
];

test('treesum invocations', () => {
  for (const { args, status = 0, stdout = '', stderr = '' } of cases) {
    const run = spawnSync(process.execPath, [bin, ...args], {
      cwd,
      env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') },
      encoding: 'utf8',
    });
    const label = `treesum ${args.join(' ')}`;
    assert.equal(run.status, status, `${label}: ${run.stderr}`);
    if (stdout instanceof RegExp) {
      assert.match(run.stdout, stdout, label);
    } else {
      assert.equal(run.stdout, stdout, label);
    }
    if (stderr instanceof RegExp) {
      assert.match(run.stderr, stderr, label);
    } else {
      assert.equal(run.stderr, stderr, label);
    }
  }
});
