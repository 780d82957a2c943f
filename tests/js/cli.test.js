'use strict';
// The treesum command (the native executable, through the launcher that npm links): one table
// of invocations with their output and exit status, then what other tools make of its output.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { noLinks, posixOnly, windows } = require('./platform');
const { tool, toolOutput } = require('./tools');

// The command as npm links it: the sh launcher on POSIX systems; on Windows bin/treesum.exe,
// which the install step puts beside it.
const bin = path.join(__dirname, '..', '..', 'bin', 'treesum');
// What only POSIX names can hold: a line break (Windows allows no control character in a name).
const lineBreaks = posixOnly('names holding a line break');
// The entries of a table or listing that only POSIX systems have.
const onPosix = (...entries) => (windows ? [] : entries);
// A path as the command prints it: "/" between all components, on Windows too.
const slashed = (file) => file.split(path.sep).join('/');

const { scratch, home } = require('./fixture')('cli');

const cwd = path.join(scratch, 'repo');
const files = {
  '.gitignore': 'ignored/\n',
  'a.txt': 'one\r\ntwo\r\n',
  'b.txt': 'bee\n',
  'sub/c.txt': 'sea\n',
  'ignored/d.txt': 'dee\n',
  'ignored/deep/f.js': 'eff\n',
  'pkg/one/src/e.txt': 'ee\n',
  ...(windows ? {} : { 'new\nline.txt': 'odd name\n' }),
  // In UTF-8 byte order U+E000 comes before U+1F600; in UTF-16 code unit order after it.
  'z\u{1F600}.dat': 'astral\n',
  'z\uE000.dat': 'private use\n',
};
for (const [name, content] of Object.entries(files)) {
  fs.mkdirSync(path.dirname(path.join(cwd, name)), { recursive: true });
  fs.writeFileSync(path.join(cwd, name), content);
}
toolOutput('git', ['init', '-q'], { cwd, env: { ...process.env, HOME: home } });
fs.utimesSync(path.join(cwd, 'b.txt'), 0, 1234.5678);

// The tools' digests of each file's normalised content.
const git = {};
const xxh3 = {};
for (const [name, content] of Object.entries(files)) {
  const normalised = path.join(scratch, 'normalised');
  fs.writeFileSync(normalised, content.replace(/\r\n/g, '\n'));
  git[name] = toolOutput('git', ['hash-object', '--no-filters', normalised]).toString().trim();
  const line = toolOutput('xxhsum', ['-H3', normalised]).toString().trim();
  xxh3[name] = line.slice(line.lastIndexOf(' ') + 1);
}

// The tools' digests of a.txt as stored, CR LF and all.
const stored = {
  git: toolOutput('git', ['hash-object', '--no-filters', path.join(cwd, 'a.txt')]).toString().trim(),
  xxh3: toolOutput('xxhsum', ['-H3', path.join(cwd, 'a.txt')]).toString().trim().split(' ').pop(),
};

const lines = (entries) => entries.map((entry) => `${entry}\n`).join('');
const escapedNewline = (digest) => `\\${digest}  new\\nline.txt`;

const cases = [
  {
    // A directory that no pattern decides is left to the ignore files.
    args: ['hash-git', '*.txt'],
    stdout: lines([
      ...['a.txt', 'b.txt'].map((n) => `${git[n]}  ${n}`),
      ...onPosix(escapedNewline(git['new\nline.txt'])),
      `${git['pkg/one/src/e.txt']}  pkg/one/src/e.txt`,
      `${git['sub/c.txt']}  sub/c.txt`,
    ]),
  },
  {
    args: ['hash-git', '--no-gitignore', '*.txt', '-j', '2'],
    stdout: lines([
      ...['a.txt', 'b.txt', 'ignored/d.txt'].map((n) => `${git[n]}  ${n}`),
      ...onPosix(escapedNewline(git['new\nline.txt'])),
      `${git['pkg/one/src/e.txt']}  pkg/one/src/e.txt`,
      `${git['sub/c.txt']}  sub/c.txt`,
    ]),
  },
  {
    args: ['hash-xxh3', '-j3', `--cwd=${cwd}`, '*.txt', '!sub/**'],
    stdout: lines([
      `${xxh3['a.txt']}  a.txt`,
      `${xxh3['b.txt']}  b.txt`,
      ...onPosix(escapedNewline(xxh3['new\nline.txt'])),
      `${xxh3['pkg/one/src/e.txt']}  pkg/one/src/e.txt`,
    ]),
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
    skip: lineBreaks,
    args: ['hash-xxh3', '--tag', 'new*', 'b.txt'],
    stdout: lines([`XXH3 (b.txt) = ${xxh3['b.txt']}`, `\\XXH3 (new\\nline.txt) = ${xxh3['new\nline.txt']}`]),
  },
  {
    // NUL-terminated records keep the name's own bytes.
    skip: lineBreaks,
    args: ['hash-git', '-0', 'new*', 'b.txt'],
    stdout: `${git['b.txt']}  b.txt\0${git['new\nline.txt']}  new\nline.txt\0`,
  },
  { skip: lineBreaks, args: ['glob', '--null', 'new*'], stdout: 'new\nline.txt\0' },
  // A pattern that selects directories and no file below them, at any depth: one hint naming
  // patterns that the command has walked and found to select files; status 0.
  { args: ['glob', 'sub'], stderr: "treesum: 'sub' matches directories, not the files below them; write '**/sub/**' to select those\n" },
  {
    args: ['hash-git', 'sub/', 'b.txt'],
    stdout: `${git['b.txt']}  b.txt\n`,
    stderr: "treesum: 'sub/' matches directories, not the files below them; write '**/sub/**' to select those\n",
  },
  { args: ['glob', 'src'], stderr: "treesum: 'src' matches directories, not the files below them; write '**/src/**' to select those\n" },
  { args: ['glob', 'pkg/*/src'], stderr: "treesum: 'pkg/*/src' matches directories, not the files below them; write 'pkg/*/src/**' to select those\n" },
  { args: ['glob', 'pkg/*'], stderr: "treesum: 'pkg/*' matches directories, not the files below them; write 'pkg/*/**' to select those\n" },
  // An ignored directory is entered only when a pattern selects it: the hint names it too.
  {
    args: ['glob', 'ignored/**'],
    stderr: "treesum: 'ignored/**' selects no file: an ignored directory is entered only when a pattern selects the directory itself; write 'ignored' 'ignored/**'\n",
  },
  {
    args: ['glob', 'ignored/*.txt', 'sub/*.none'],
    stderr: "treesum: 'ignored/*.txt' selects no file: an ignored directory is entered only when a pattern selects the directory itself; write 'ignored' 'ignored/*.txt'\n",
  },
  { args: ['glob', 'ignored/'], stderr: "treesum: 'ignored/' matches directories, not the files below them; write 'ignored' '**/ignored/**' to select those\n" },
  // A directory below an ignored one: its files, once the ignored one is selected too.
  { args: ['glob', 'ignored/deep'], stderr: "treesum: 'ignored/deep' matches directories, not the files below them; write 'ignored' 'ignored/deep/**' to select those\n" },
  { args: ['glob', 'ignored/*/'], stderr: "treesum: 'ignored/*/' matches directories, not the files below them; write 'ignored' 'ignored/*/**' to select those\n" },
  { args: ['glob', 'ignored', 'ignored/**'], stdout: 'ignored/d.txt\nignored/deep/f.js\n' },
  { args: ['glob', 'sub/**', 'sub'], stdout: 'sub/c.txt\n' },
  { args: ['glob', '**/src/**', 'src'], stdout: 'pkg/one/src/e.txt\n' },
  // Patterns that can never match, and why.
  {
    args: ['glob', './sub/*.txt'],
    stderr: "treesum: './sub/*.txt' can never match: paths are matched relative to --cwd, without a leading './'; write 'sub/*.txt'\n",
  },
  { args: ['glob', 'sub//*.txt'], stderr: "treesum: 'sub//*.txt' can never match: a path has no empty component; write 'sub/*.txt'\n" },
  { args: ['glob', '../repo/b.txt'], stderr: "treesum: '../repo/b.txt' can never match: a path below --cwd has no '..' component\n" },
  {
    // On Windows a pattern has no leading "/" to be taken for the root: a drive letter starts one.
    skip: posixOnly('a pattern written from the root as "/"'),
    args: ['glob', `${fs.realpathSync(cwd)}/sub/*`],
    stderr: `treesum: '${fs.realpathSync(cwd)}/sub/*' can never match: a leading '/' anchors a pattern at --cwd, not at the root of the file system; write 'sub/*'\n`,
  },
  { args: ['glob', '/sub/*'], stdout: 'sub/c.txt\n' },
  { args: ['glob', '*.none'] },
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
      ...onPosix(escapedNewline(git['new\nline.txt'])),
      `${git['pkg/one/src/e.txt']}  pkg/one/src/e.txt`,
      `${git['sub/c.txt']}  sub/c.txt`,
      ...['z\uE000.dat', 'z\u{1F600}.dat'].map((n) => `${git[n]}  ${n}`),
    ]),
  },
  {
    args: ['glob', '--json', '*.txt', '!**/[an]*', '--cwd', cwd],
    stdout: `${JSON.stringify(['b.txt', 'pkg/one/src/e.txt', 'sub/c.txt'])}\n`,
  },
  { args: ['glob', '--', '--cwd'], stdout: '' },
  { skip: lineBreaks, args: ['glob', '--json', 'new*'], stdout: `${JSON.stringify(['new\nline.txt'])}\n` },
  { args: ['glob', '*.dat'], stdout: lines(['z\uE000.dat', 'z\u{1F600}.dat']) },
  {
    args: ['hash', 'z\u{1F600}.dat', 'z\uE000.dat'],
    stdout: lines([`${git['z\uE000.dat']}  z\uE000.dat`, `${git['z\u{1F600}.dat']}  z\u{1F600}.dat`]),
  },
  { args: ['--help'], status: 0, stdout: /^usage: treesum COMMAND/ },
  { args: ['help'], status: 0, stdout: /^usage: treesum COMMAND/ },
  { args: ['--version'], stdout: `treesum ${require('../../package.json').version}\n` },
  // A --cwd that does not exist or is no directory: the library would list nothing or the file
  // under an empty path; the command says why, status 1.
  {
    args: ['hash-git', '--cwd', path.join(cwd, 'nowhere')],
    status: 1,
    stderr: `treesum: --cwd '${path.join(cwd, 'nowhere')}': No such file or directory\n`,
  },
  { args: ['glob', '--cwd', 'b.txt'], status: 1, stderr: "treesum: --cwd 'b.txt': Not a directory\n" },
  { args: ['check', '-', '--cwd', '..'], input: `${git['b.txt']}  b.txt\n`, status: 1, stdout: 'b.txt: FAILED open or read\n', stderr: /^treesum: b.txt: No such file or directory\n/ },
  // The options of rg and fd users.
  { args: ['-V'], stdout: `treesum ${require('../../package.json').version}\n` },
  { args: ['glob', '--threads', '3', '--no-ignore-vcs', 'ignored/*'], stdout: 'ignored/d.txt\n' },
  { args: ['glob', '--absolute-path', 'sub/*'], stdout: `${slashed(fs.realpathSync(cwd))}/sub/c.txt\n` },
  { args: ['stat', '--absolute-path', `${scratch}/repo/b.txt`], stdout: `1234567 4  ${slashed(scratch)}/repo/b.txt\n` },
  { args: ['hash', '--absolute-path', '--json', 'b.txt'], stdout: `${JSON.stringify({ [`${slashed(fs.realpathSync(cwd))}/b.txt`]: git['b.txt'] })}\n` },
  // Names of one file, from --cwd and from the root: one row, as the library keys them from an
  // absolute cwd.
  {
    args: ['hash', '--absolute-path', 'b.txt', `${fs.realpathSync(cwd)}/b.txt`, './b.txt', 'missing'],
    status: 1,
    stdout: lines([`${git['b.txt']}  ${slashed(fs.realpathSync(cwd))}/b.txt`, `null  ${slashed(fs.realpathSync(cwd))}/missing`]),
    stderr: `treesum: ${slashed(fs.realpathSync(cwd))}/missing: No such file or directory\n`,
  },
  { args: ['stat', '--absolute-path', 'b.txt', `${fs.realpathSync(cwd)}/b.txt`], stdout: `1234567 4  ${slashed(fs.realpathSync(cwd))}/b.txt\n` },
  // hash - reads the names from standard input, a line each or NUL-separated with -0.
  { args: ['hash', '-'], input: 'b.txt\nsub/c.txt\n', stdout: lines([`${git['b.txt']}  b.txt`, `${git['sub/c.txt']}  sub/c.txt`]) },
  // A list made on Windows: the CR before each LF is no part of the name.
  { args: ['hash', '-'], input: 'b.txt\r\nsub/c.txt\r\n', stdout: lines([`${git['b.txt']}  b.txt`, `${git['sub/c.txt']}  sub/c.txt`]) },
  { args: ['stat', '-'], input: 'b.txt\r\n', stdout: '1234567 4  b.txt\n' },
  { skip: lineBreaks, args: ['hash', '-0', '-', 'b.txt'], input: 'new\nline.txt\0', stdout: `${git['b.txt']}  b.txt\0${git['new\nline.txt']}  new\nline.txt\0` },
  // --raw: the bytes as stored; --tag lines always carry those.
  { args: ['hash', '--raw', 'a.txt'], stdout: `${stored.git}  a.txt\n` },
  { args: ['hash-xxh3', '--raw', 'a.txt'], stdout: `${stored.xxh3}  a.txt\n` },
  { args: ['hash-xxh3', '--tag', 'a.txt'], stdout: `XXH3 (a.txt) = ${stored.xxh3}\n` },
  { args: ['hash-git', '--tag', 'a.txt'], stdout: `GIT (a.txt) = ${stored.git}\n` },
  // A write error on any output says so, status 1.
  ...[['--help'], ['--version'], ['glob'], ['hash-git', '--json'], ['check', '-']].map((args) => ({
    args,
    full: true,
    skip: posixOnly('/dev/full'),
    input: `${git['b.txt']}  b.txt\n`,
    status: 1,
    stdout: null,
    stderr: 'treesum: cannot write the output: No space left on device\n',
  })),
  // Bad arguments: one line on stderr, status 2.
  { args: [], status: 2, stderr: 'treesum: missing command (glob, hash-git, hash-xxh3, hash, stat, check or help)\n' },
  { args: ['frob', 'x'], status: 2, stderr: "treesum: unknown command 'frob'\n" },
  { args: ['hash'], status: 2, stderr: 'treesum: hash needs at least one FILE\n' },
  { args: ['stat'], status: 2, stderr: 'treesum: stat needs at least one FILE\n' },
  ...['hash', 'stat'].map((command) => ({ args: [command, 'b.txt', ''], status: 2, stderr: `treesum: ${command}: an empty FILE names no file\n` })),
  { args: ['-j', 'x', 'hash', 'a'], status: 2, stderr: "treesum: -j needs a whole number from 0 to 255, not 'x'\n" },
  { args: ['hash', 'a', '-j', '256'], status: 2, stderr: "treesum: -j needs a whole number from 0 to 255, not '256'\n" },
  { args: ['hash', 'a', '-j'], status: 2, stderr: 'treesum: -j needs a value\n' },
  { args: ['--bogus', 'hash', 'a'], status: 2, stderr: "treesum: unknown option '--bogus'\n" },
  { args: ['hash', 'a', '--cwd'], status: 2, stderr: 'treesum: --cwd needs a value\n' },
  { args: ['check'], status: 2, stderr: 'treesum: check needs one LISTING (- for standard input)\n' },
  { args: ['glob', '--raw'], status: 2, stderr: 'treesum: --raw goes with hash-git, hash-xxh3, hash and check\n' },
  { args: ['hash', 'a', '--strict'], status: 2, stderr: 'treesum: --strict goes with check\n' },
  { args: ['glob', '--new'], status: 2, stderr: 'treesum: --new goes with check\n' },
  { args: ['check', '--absolute-path', 'x'], status: 2, stderr: 'treesum: --absolute-path goes with glob, hash-git, hash-xxh3, hash and stat\n' },
  { args: ['--threads', 'many', 'glob'], status: 2, stderr: "treesum: --threads needs a whole number from 0 to 255, not 'many'\n" },
  { args: ['-c', '-', 'sub/*'], input: `${git['sub/c.txt']}  sub/c.txt\n`, stdout: 'sub/c.txt: OK\n' },
  { args: ['-c', 'x', 'glob'], status: 2, stderr: "treesum: -c takes the place of a command: unexpected 'glob'\n" },
  { args: ['glob', '--tag'], status: 2, stderr: 'treesum: --tag goes with hash-git, hash-xxh3 and hash\n' },
  { args: ['hash', 'a', '--json', '-0'], status: 2, stderr: 'treesum: --json and -0 cannot be combined\n' },
  { args: ['check', '--json', 'x'], status: 2, stderr: 'treesum: --json goes with glob, hash-git, hash-xxh3, hash and stat\n' },
  // A malformed pattern is a bad argument: the library's message, status 2.
  { args: ['glob', '[abc'], status: 2, stderr: "treesum: error parsing glob '[abc': unclosed character class; missing ']'\n" },
];

const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') };
const treesum = (args, options = {}) => spawnSync(bin, args, { cwd, env, encoding: 'utf8', ...options });

// One subtest a row, so that every bad row is reported. `full`: standard output is /dev/full.
test('treesum invocations', async (t) => {
  for (const { args, input, full, skip, status = 0, stdout = '', stderr = '' } of cases) {
    await t.test(`treesum ${args.join(' ')}${full ? ' >/dev/full' : ''}`, { skip }, () => {
      const fd = full ? fs.openSync('/dev/full', 'w') : undefined;
      const run = treesum(args, { input, ...(full ? { stdio: ['pipe', fd, 'pipe'] } : {}) });
      if (fd !== undefined) fs.closeSync(fd);
      // A process that ended without a status: how (a signal, or an error of the start).
      assert.equal(run.status, status, run.status === null ? `${run.signal} ${run.error} ${run.stderr}` : run.stderr);
      if (stdout === null) {
        // Went to /dev/full.
      } else if (stdout instanceof RegExp) {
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

test('xxhsum -c accepts the --tag lines of hash-xxh3, the file with CR LF endings included', () => {
  // xxhsum 0.8.1 reads no escapes, so the name holding a line break stays out.
  const run = treesum(['hash-xxh3', '--tag', '!new*']);
  assert.equal(run.status, 0, run.stderr);
  assert.match(run.stdout, /^XXH3 \(a\.txt\) = /m);
  const listing = path.join(scratch, 'tagged.xxh3');
  fs.writeFileSync(listing, run.stdout);
  const check = tool('xxhsum', ['-c', listing], { cwd, encoding: 'utf8' });
  assert.equal(check.status, 0, check.stdout + check.stderr);
  const ok = check.stdout.split('\n').filter((l) => l.endsWith(': OK'));
  assert.equal(ok.length, run.stdout.split('\n').length - 1, check.stdout);
  // And the other way: check reads what xxhsum -H3 writes, by the same rule.
  const written = tool('xxhsum', ['-H3', 'a.txt', 'b.txt', 'sub/c.txt'], { cwd, encoding: 'utf8' });
  assert.equal(written.status, 0, written.stderr);
  const back = treesum(['check', '-'], { input: written.stdout });
  assert.deepEqual([back.status, back.stdout, back.stderr], [0, 'a.txt: OK\nb.txt: OK\nsub/c.txt: OK\n', '']);
});

test('hash-git --raw in a clean checkout gives the ids of git ls-files -s, links included', {
  skip: noLinks || posixOnly('a name holding a CR'),
}, () => {
  const root = path.join(scratch, 'checkout');
  const content = { 'crlf.csv': 'a,b\r\nc,d\r\n', 'lf.txt': 'x\n', 'lone\rcr.txt': 'y\r', 'bin.dat': 'a\0b\r\n' };
  for (const [name, text] of Object.entries(content)) {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), text);
  }
  fs.symlinkSync('lf.txt', path.join(root, 'link'));
  fs.symlinkSync('/etc/passwd', path.join(root, 'outside'));
  fs.mkdirSync(path.join(root, 'dir'));
  fs.writeFileSync(path.join(root, 'dir', 'in.txt'), 'in\r\n');
  fs.symlinkSync('dir', path.join(root, 'to-dir'));
  fs.symlinkSync('no/such/file', path.join(root, 'dangling'));
  const gitEnv = { ...env, GIT_CONFIG_NOSYSTEM: '1' };
  execFileSync('git', ['init', '-q', root], { env: gitEnv });
  execFileSync('git', ['-c', 'core.autocrlf=false', 'add', '-A'], { cwd: root, env: gitEnv });
  const recorded = execFileSync('git', ['ls-files', '-s', '-z'], { cwd: root, env: gitEnv })
    .toString()
    .split('\0')
    .filter(Boolean)
    .map((entry) => `${entry.split(' ')[1]}  ${entry.slice(entry.indexOf('\t') + 1)}`)
    .sort((a, b) => Buffer.compare(Buffer.from(a.slice(42)), Buffer.from(b.slice(42))));
  const run = treesum(['hash-git', '--raw', '-0', '--cwd', root]);
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(run.stdout.split('\0').filter(Boolean), recorded);
  // A link to a directory is listed, never entered: no hint calls it an ignored directory.
  const linked = treesum(['hash-git', '--raw', '--cwd', root, 'to-dir/**']);
  assert.deepEqual([linked.status, linked.stdout, linked.stderr], [0, '', '']);
  // The default digests differ for the CR LF file and follow the links.
  const normalised = treesum(['hash-git', '--cwd', root, 'crlf.csv', 'outside']).stdout;
  assert.doesNotMatch(normalised, new RegExp(recorded.find((r) => r.endsWith('crlf.csv')).slice(0, 40)));
  assert.doesNotMatch(normalised, new RegExp(recorded.find((r) => r.endsWith('outside')).slice(0, 40)));
  // A --tag listing lists links as git does, and check finds NEW files by a walk that does too.
  const tagged = treesum(['hash-xxh3', '--tag', '--cwd', root, '*']).stdout;
  fs.symlinkSync('dir', path.join(root, 'to-dir-2'));
  const grown = treesum(['check', '--quiet', '-', '*', '--cwd', root], { input: tagged });
  fs.rmSync(path.join(root, 'to-dir-2'));
  assert.deepEqual([grown.status, grown.stdout], [1, 'to-dir-2: NEW\n'], grown.stderr);
});

test('-0 records carry a name holding a line break to xargs -0 and back', { skip: lineBreaks }, () => {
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
  const check = treesum(['check', '-0', '--quiet', '-'], { input: listed.map((r) => `${r}\0`).join('') });
  assert.deepEqual([check.status, check.stdout, check.stderr], [0, '', '']);
});

// A listing's form says by which rule its digests were taken: a --tag line by the bytes as
// stored, other lines and JSON by the library's (CR LF as LF), unless check --raw.
test('check prints a verdict for each listed file, by the rule of each form', async (t) => {
  // A name that every form must escape, where names can hold a backslash and a line break.
  const odds = onPosix('odd\\name\n');
  const forms = [
    { name: 'hash-git lines', args: ['hash-git'] },
    { name: 'hash-xxh3 lines', args: ['hash-xxh3'] },
    { name: 'hash-xxh3 --tag', args: ['hash-xxh3', '--tag'], stored: true },
    { name: 'hash-git --tag', args: ['hash-git', '--tag'], stored: true },
    { name: 'hash-git --raw, check --raw', args: ['hash-git', '--raw'], check: ['--raw'], stored: true },
    { name: 'hash-git --json', args: ['hash-git', '--json'] },
    { name: 'hash-xxh3 --json --raw, check --raw', args: ['hash-xxh3', '--json', '--raw'], check: ['--raw'], stored: true },
    { name: 'hash-xxh3 -0', args: ['hash-xxh3', '-0'], check: ['-0'] },
    { name: 'hash of named files', args: ['hash', 'keep', 'edit', 'gone', 'dir', ...odds] },
    { name: 'hash --tag -0 of named files', args: ['hash', '--tag', '-0', 'keep', 'edit', 'gone', 'dir', ...odds], check: ['-0'], stored: true },
    { name: 'hash-xxh3 --json', args: ['hash-xxh3', '--json'] },
  ];
  let n = 0;
  for (const form of forms) {
    await t.test(form.name, () => {
      const root = path.join(scratch, `check${n++}`);
      fs.mkdirSync(root);
      for (const name of ['keep', 'edit', 'gone', 'dir', ...odds]) {
        fs.writeFileSync(path.join(root, name), `${name}\r\n`);
      }
      const listing = path.join(scratch, `listing${n}`);
      const written = treesum([...form.args, '--cwd', root]);
      assert.equal(written.status, 0, written.stderr);
      fs.writeFileSync(listing, written.stdout);
      const check = (extra = []) => treesum(['check', ...(form.check ?? []), listing, '--cwd', root, ...extra]);
      const nul = form.check?.includes('-0');
      const end = nul ? '\0' : '\n';
      const odd = (verdict) => onPosix(`${nul ? 'odd\\name\n' : '\\odd\\\\name\\n'}: ${verdict}`);
      const verdicts = (run) => run.stdout.split(end).filter(Boolean).sort();
      const unchanged = check();
      assert.deepEqual([unchanged.status, unchanged.stderr], [0, '']);
      assert.deepEqual(verdicts(unchanged), ['dir: OK', 'edit: OK', 'gone: OK', 'keep: OK', ...odd('OK')].sort());
      // The same text with other line endings: unchanged by the library's rule only.
      fs.writeFileSync(path.join(root, 'keep'), 'keep\n');
      fs.writeFileSync(path.join(root, 'edit'), 'edited\n');
      for (const name of odds) fs.writeFileSync(path.join(root, name), 'edited\n');
      fs.rmSync(path.join(root, 'gone'));
      // A directory cannot be read, not even by root.
      fs.rmSync(path.join(root, 'dir'));
      fs.mkdirSync(path.join(root, 'dir'));
      const found = check(['-j', '3']);
      assert.equal(found.status, 1, found.stderr);
      assert.deepEqual(
        verdicts(found),
        [
          'dir: FAILED open or read',
          'edit: FAILED',
          'gone: FAILED open or read',
          `keep: ${form.stored ? 'FAILED' : 'OK'}`,
          ...odd('FAILED'),
        ].sort(),
      );
      const failed = (form.stored ? 2 : 1) + odds.length;
      assert.equal(
        found.stderr,
        'treesum: dir: Is a directory\ntreesum: gone: No such file or directory\n' +
          'treesum: WARNING: 2 listed files could not be read\n' +
          `treesum: WARNING: ${failed} computed checksum${failed === 1 ? '' : 's'} did NOT match\n`,
      );
    });
  }
});

test('check --quiet, --status, --strict, --ignore-missing, and listings without a proper line', async (t) => {
  const root = path.join(scratch, 'check-options');
  fs.mkdirSync(root);
  for (const name of ['a', 'b', 'c']) fs.writeFileSync(path.join(root, name), `${name}\n`);
  const listing = treesum(['hash-git', '--cwd', root]).stdout;
  const reads = 'check reads the listings of hash-git, hash-xxh3 and hash, not those of glob or stat';
  fs.writeFileSync(path.join(root, 'b'), 'changed\n');
  fs.rmSync(path.join(root, 'c'));
  const rows = [
    { args: ['--quiet'], input: listing, status: 1, stdout: 'b: FAILED\nc: FAILED open or read\n', stderr: /WARNING: 1 computed checksum did NOT match\n$/ },
    { args: ['--status'], input: listing, status: 1 },
    { args: ['--ignore-missing', '--quiet'], input: listing, status: 1, stdout: 'b: FAILED\n', stderr: 'treesum: WARNING: 1 computed checksum did NOT match\n' },
    { args: ['--ignore-missing'], input: listing.split('\n').filter((l) => !l.endsWith(' b')).join('\n'), stdout: 'a: OK\n' },
    // Every listed file missing and passed over: nothing was verified.
    { args: ['--ignore-missing'], input: `${listing.split('\n')[2]}\n`, status: 1, stderr: 'treesum: -: no file was verified\n' },
    // A malformed line is passed over with a warning; under --strict it fails.
    { args: [], input: `${listing.split('\n')[0]}\nnot a line\n`, stdout: 'a: OK\n', stderr: 'treesum: WARNING: 1 line is improperly formatted\n' },
    { args: ['--strict'], input: `${listing.split('\n')[0]}\nnot a line\n`, status: 1, stdout: 'a: OK\n', stderr: 'treesum: WARNING: 1 line is improperly formatted\n' },
    { args: [], input: '', status: 1, stderr: `treesum: -: no properly formatted lines found; ${reads}\n` },
    { args: ['--status'], input: 'a\nb\n', status: 1, stderr: `treesum: -: no properly formatted lines found; ${reads}\n` },
    // What glob and stat write holds no digests: refused, saying what check reads.
    { args: [], input: treesum(['stat', 'a', '--cwd', root]).stdout, status: 1, stderr: `treesum: -: no properly formatted lines found; ${reads}\n` },
    { args: [], input: treesum(['glob', '--json', '--cwd', root]).stdout, status: 2, stderr: `treesum: -: the JSON array holds no digests; ${reads}\n` },
    { args: [], input: treesum(['stat', '--json', 'a', '--cwd', root]).stdout, status: 2, stderr: `treesum: -: the value of 'a' is not a digest; ${reads}\n` },
    // A NUL-separated listing read as lines, a JSON document that is not a listing: usage errors.
    { args: [], input: listing.replace(/\n/g, '\0'), status: 2, stderr: 'treesum: -: the records end in NUL bytes; read it with -0\n' },
    { args: ['-0'], input: listing, status: 2, stderr: 'treesum: -: the records end in line breaks; read it without -0\n' },
    { args: [], input: '{"a": 1}', status: 2, stderr: `treesum: -: the value of 'a' is not a digest; ${reads}\n` },
    { args: [], input: '{"a": ', status: 2, stderr: `treesum: -: the JSON document is not an object of digests; ${reads}\n` },
  ];
  for (const { args, input, status = 0, stdout = '', stderr = '' } of rows) {
    await t.test(`check ${args.join(' ')} of ${JSON.stringify(input.slice(0, 30))}`, () => {
      const run = treesum(['check', ...args, '-', '--cwd', root], { input });
      assert.equal(run.status, status, run.stderr);
      assert.equal(run.stdout, stdout);
      if (stderr instanceof RegExp) assert.match(run.stderr, stderr);
      else assert.equal(run.stderr, stderr);
    });
  }
  // The listing is named from the working directory, as the redirection that wrote it; the
  // listed paths from --cwd.
  fs.writeFileSync(path.join(scratch, 'options.sums'), listing);
  const named = treesum(['check', '--quiet', 'options.sums', '--cwd', root], { cwd: scratch });
  assert.deepEqual([named.status, named.stdout], [1, 'b: FAILED\nc: FAILED open or read\n'], named.stderr);
  const missing = treesum(['check', path.join(scratch, 'no-listing')]);
  assert.equal(missing.status, 1);
  assert.match(missing.stderr, /^treesum: cannot read the listing '.*no-listing': No such file or directory\n$/);
});

test('check with patterns or --new reports each selected file that the listing lacks', () => {
  const root = path.join(scratch, 'check-new');
  fs.mkdirSync(path.join(root, 'src'), { recursive: true });
  fs.writeFileSync(path.join(root, '.ignore'), 'build/\n');
  fs.writeFileSync(path.join(root, 'src', 'a.ts'), 'a\n');
  const listing = path.join(scratch, 'new.listing');
  fs.writeFileSync(listing, treesum(['hash-xxh3', '--cwd', root, 'src/**']).stdout);
  const same = treesum(['check', listing, 'src/**', '--cwd', root]);
  assert.deepEqual([same.status, same.stdout, same.stderr], [0, 'src/a.ts: OK\n', '']);
  fs.writeFileSync(path.join(root, 'src', 'b.ts'), 'b\n');
  fs.mkdirSync(path.join(root, 'build'));
  fs.writeFileSync(path.join(root, 'build', 'out.js'), 'ignored\n');
  const grown = treesum(['check', '--quiet', listing, 'src/**', '--cwd', root]);
  assert.deepEqual(
    [grown.status, grown.stdout, grown.stderr],
    [1, 'src/b.ts: NEW\n', 'treesum: WARNING: 1 file is new since the listing\n'],
  );
  // A pattern that selects only directories: the hint, which --status keeps quiet too.
  const dirs = treesum(['check', '--quiet', listing, 'src', '--cwd', root]);
  assert.deepEqual(
    [dirs.status, dirs.stdout, dirs.stderr],
    [0, '', "treesum: 'src' matches directories, not the files below them; write '**/src/**' to select those\n"],
  );
  const quiet = treesum(['check', '--status', listing, 'src', '--cwd', root]);
  assert.deepEqual([quiet.status, quiet.stdout, quiet.stderr], [0, '', '']);
  // --new walks as the discovery commands do without patterns: ignored files are not new.
  const all = treesum(['check', '--new', '--quiet', listing, '--cwd', root]);
  assert.deepEqual([all.status, all.stdout.split('\n').filter(Boolean)], [1, ['.ignore: NEW', 'src/b.ts: NEW']]);
  // A listed file is not new in any form that names it: from the root as --absolute-path or
  // xxhsum given absolute names writes it, with "./" or doubled slashes. NEW lines take the
  // listing's form: from the root when all its paths are.
  const real = slashed(fs.realpathSync(root));
  const digest = fs.readFileSync(listing, 'utf8').split(' ')[0];
  const forms = [
    { listing: treesum(['hash-xxh3', '--absolute-path', '--cwd', root, 'src/a.ts']).stdout, stdout: `${real}/src/b.ts: NEW\n` },
    // xxhsum writes the names of the system it runs on: served from Linux, those of Linux.
    ...(process.env.TREESUM_TOOL_SPOOL ? [] : [
      { listing: tool('xxhsum', ['-H3', path.join(root, 'src', 'a.ts')], { encoding: 'utf8' }).stdout, stdout: `${real}/src/b.ts: NEW\n` },
    ]),
    { listing: `${digest}  ./src//a.ts\n`, stdout: 'src/b.ts: NEW\n' },
    { listing: `${digest}  ${real}/src/a.ts\n${digest}  ./src/a.ts\n`, stdout: 'src/b.ts: NEW\n' },
  ];
  const bad = [];
  for (const form of forms) {
    const run = treesum(['check', '--quiet', '-', 'src/**', '--cwd', root], { input: form.listing });
    if (run.status !== 1 || run.stdout !== form.stdout) bad.push({ listing: form.listing, status: run.status, stdout: run.stdout });
  }
  assert.deepEqual(bad, []);
});

// A path of PATH_MAX bytes or more (on Windows MAX_PATH characters, beyond which only the \\?\
// form opens) still has its verdicts: the removed file is missing, and hash says why it cannot
// be read, not that the name is too long.
test('check and hash judge a file below a path longer than the path limit by its own state', (t) => {
  const tree = path.join(scratch, 'deep');
  const segment = 'd'.repeat(200);
  // Under wine a Windows path is a Linux one too, which PATH_MAX still bounds.
  const depth = windows ? 10 : 25;
  const limit = windows ? 260 : 4096;
  const relative = `${Array(depth).fill(segment).join('/')}/f.txt`;
  // Each step relative to the one before, since no POSIX system call takes the whole path;
  // Windows takes it whole.
  const inTree = (script) =>
    execFileSync('perl', ['-e', `for (1..${depth}) { mkdir '${segment}'; chdir '${segment}' or die "$!" } ${script}`], { cwd: tree });
  const file = path.join(tree, relative);
  fs.mkdirSync(tree, { recursive: true });
  if (windows) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, 'deep\n');
  } else {
    // fs.rmSync cannot remove it: rm walks it relative to each directory.
    t.after(() => execFileSync('rm', ['-rf', tree]));
    inTree(`open(my $f, '>', 'f.txt') or die "$!"; print $f "deep\\n"; close($f);`);
  }
  assert.ok(Buffer.byteLength(path.join(tree, relative)) > limit);
  const listing = treesum(['hash-git', '--cwd', tree]);
  assert.equal(listing.status, 0, listing.stderr);
  assert.equal(listing.stdout, `${toolOutput('git', ['hash-object', '--stdin'], { input: 'deep\n' }).toString().trim()}  ${relative}\n`);
  const sums = path.join(scratch, 'deep.sums');
  fs.writeFileSync(sums, listing.stdout);
  assert.deepEqual([treesum(['check', sums, '--cwd', tree]).status], [0]);
  if (windows) fs.rmSync(file);
  else inTree(`unlink('f.txt') or die "$!";`);
  const check = treesum(['check', sums, '--cwd', tree]);
  assert.deepEqual(
    [check.status, check.stdout, check.stderr],
    [1, `${relative}: FAILED open or read\n`, `treesum: ${relative}: No such file or directory\ntreesum: WARNING: 1 listed file could not be read\n`],
  );
  const ignored = treesum(['check', '--ignore-missing', sums, '--cwd', tree]);
  assert.deepEqual([ignored.status, ignored.stdout, ignored.stderr], [1, '', `treesum: ${sums}: no file was verified\n`]);
  const hash = treesum(['hash', relative, '--cwd', tree]);
  assert.deepEqual([hash.status, hash.stdout, hash.stderr], [1, `null  ${relative}\n`, `treesum: ${relative}: No such file or directory\n`]);
});

// A shortage of descriptors ends the command within seconds: it finishes, or says EMFILE. Each
// walker thread reads files while it holds its listing open, so with few descriptors free the
// threads must not all hold listings and wait for one more. And a capped address space still
// runs 32 threads: their stacks and allocator arenas reserve little beyond what they use.
test('a descriptor shortage never hangs the command, nor does a capped address space fail it', {
  skip: posixOnly('ulimit'),
}, (t) => {
  const tree = path.join(scratch, 'wide');
  fs.mkdirSync(tree);
  t.after(() => fs.rmSync(tree, { recursive: true }));
  execFileSync('git', ['init', '-q', tree]);
  for (let d = 0; d < 300; d++) {
    fs.mkdirSync(path.join(tree, `d${d}`, 'e'), { recursive: true });
    fs.writeFileSync(path.join(tree, `d${d}`, 'f'), `${d}\n`);
    fs.writeFileSync(path.join(tree, `d${d}`, 'e', 'g'), `${d}\n`);
    if (d % 10 === 0) fs.writeFileSync(path.join(tree, `d${d}`, '.gitignore'), 'nothing\n');
  }
  const expected = treesum(['hash-git', '--cwd', tree]);
  assert.equal(expected.stdout.split('\n').length - 1, 630);
  const held = fs.openSync('/dev/null', 'r');
  t.after(() => fs.closeSync(held));
  const cases = [
    { name: 'ulimit -n 16, 15 walkers', limit: '-n 16', args: ['-j', '15'], stdio: [] },
    { name: '900 of 1024 descriptors held, 1 walker', limit: '-n 1024', args: ['-j', '1'], stdio: Array(900).fill(held) },
    { name: '900 of 1024 descriptors held, 15 walkers', limit: '-n 1024', args: ['-j', '15'], stdio: Array(900).fill(held) },
    { name: 'ulimit -v 400000, 16 walkers and 16 pool threads', limit: '-v 400000', args: ['-j', '16'], stdio: [] },
  ];
  // check digests the listed files on the pool, with none of the walk's listings open.
  const sums = path.join(scratch, 'wide.sums');
  fs.writeFileSync(sums, expected.stdout);
  t.after(() => fs.rmSync(sums));
  const commands = [
    { command: ['hash-git'], stdout: expected.stdout },
    { command: ['check', '--quiet', sums], stdout: '' },
  ];
  for (const { name, limit, args, stdio } of cases) {
    if (/-v/.test(limit) && /asan/.test(process.env.LD_PRELOAD || '')) continue; // no room for its shadow memory
    for (const { command, stdout } of commands) {
      const label = `${command[0]}, ${name}`;
      const run = spawnSync('sh', ['-c', `ulimit ${limit} && exec "$0" "$@"`, bin, ...command, ...args, '--cwd', tree], {
        encoding: 'utf8',
        stdio: ['ignore', 'pipe', 'pipe', ...stdio],
        timeout: 5000,
      });
      assert.equal(run.signal, null, `${label}: still running after 5 s`);
      if (run.status === 1) {
        assert.match(run.stderr, /^treesum: too many open files in the process \(EMFILE\) while /, label);
      } else {
        assert.deepEqual([run.status, run.stdout, run.stderr], [0, stdout, ''], label);
      }
    }
  }
});

test('the launcher names an executable that has lost its mode, and says when there is none', {
  skip: posixOnly('the sh launcher'),
}, () => {
  const root = path.join(scratch, 'unpacked');
  fs.mkdirSync(path.join(root, 'bin'), { recursive: true });
  fs.copyFileSync(bin, path.join(root, 'bin', 'treesum'));
  const none = spawnSync(path.join(root, 'bin', 'treesum'), ['--version'], { encoding: 'utf8' });
  assert.equal(none.status, 1);
  assert.match(none.stderr, /^treesum: no native treesum executable runs here \(linux-\w+\)\.\n/);
  assert.match(none.stderr, /\n {2}source build: \S+\/build\/treesum does not exist; run 'npm rebuild treesum' to build it\n$/);
  fs.mkdirSync(path.join(root, 'build'));
  fs.copyFileSync(fs.realpathSync('/usr/bin/realpath'), path.join(root, 'build', 'treesum'));
  fs.chmodSync(path.join(root, 'build', 'treesum'), 0o644);
  const lost = spawnSync(path.join(root, 'bin', 'treesum'), ['--version'], { encoding: 'utf8' });
  const file = `${root}/bin/../build/treesum`;
  assert.equal(lost.status, 1);
  assert.match(lost.stderr, new RegExp(`\n {2}source build: ${file} is not executable; run 'chmod \\+x ${file}' or 'npm rebuild treesum'\n$`));
});

test('the launcher finds the executable through the link that npm makes', {
  skip: posixOnly('the sh launcher'),
}, () => {
  const links = path.join(scratch, 'node_modules', '.bin');
  fs.mkdirSync(links, { recursive: true });
  // npm's link is relative: ../treesum/bin/treesum from node_modules/.bin.
  fs.symlinkSync(path.relative(links, bin), path.join(links, 'treesum'));
  const run = spawnSync(path.join(links, 'treesum'), ['--version'], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout, `treesum ${require('../../package.json').version}\n`);
});

test('a name that is not UTF-8: its own bytes in records and lines, byte escapes in JSON', {
  skip: posixOnly('names of any bytes'),
}, () => {
  const root = path.join(scratch, 'latin1');
  fs.mkdirSync(root);
  // Two names that U+FFFD would make one, and a cut-off sequence.
  const names = ['caf\xe9.txt', 'caf\xea.txt', 'cut\xe2\x82.txt'].map((n) => Buffer.from(n, 'latin1'));
  for (const name of names) fs.writeFileSync(Buffer.concat([Buffer.from(`${root}/`), name]), name);
  // Every byte that cannot begin or continue a sequence alone, beside UTF-8 of 2 to 4 bytes.
  const every = path.join(scratch, 'every-byte');
  fs.mkdirSync(every);
  for (let byte = 0x80; byte <= 0xff; ++byte) {
    // U+1F480 is written \ud83d\udc80 when escaped: a pair, not a byte.
    const name = Buffer.concat([Buffer.from('\u00e9\u{1F480}-'), Buffer.from([byte]), Buffer.from('\u20ac')]);
    fs.writeFileSync(Buffer.concat([Buffer.from(`${every}/`), name]), 'x\n');
  }
  const everyJson = treesum(['hash-xxh3', '--json', '--cwd', every]);
  assert.equal(everyJson.status, 0, everyJson.stderr);
  assert.equal(Object.keys(JSON.parse(everyJson.stdout)).length, 128);
  const python = spawnSync(
    'python3',
    ['-c', 'import json,os,sys; keys = json.load(sys.stdin); print(sorted(map(os.fsencode, keys)) == sorted(os.listdir(b".")))'],
    { cwd: every, input: everyJson.stdout, encoding: 'utf8' },
  );
  assert.deepEqual([python.status, python.stdout], [0, 'True\n'], python.stderr);
  // The same listing with every code unit above ASCII escaped, as other JSON writers may do.
  const escaped = everyJson.stdout.replace(/[\u0080-\uffff]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
  assert.match(escaped, /\\ud83d\\udc80-\\udc80/);
  for (const listing of [everyJson.stdout, escaped]) {
    const everyCheck = treesum(['check', '--quiet', '-', '--cwd', every], { input: listing });
    assert.deepEqual([everyCheck.status, everyCheck.stdout, everyCheck.stderr], [0, '', '']);
  }
  const records = spawnSync(bin, ['glob', '-0', '--cwd', root], { env });
  assert.equal(records.status, 0, records.stderr.toString());
  assert.deepEqual(records.stdout, Buffer.concat(names.flatMap((name) => [name, Buffer.from('\0')])));
  const lines = spawnSync(bin, ['hash-git', '--cwd', root], { env });
  assert.deepEqual(lines.stdout.subarray(42, 42 + names[0].length), names[0]);
  // JSON: each byte of an ill-formed sequence as a lone surrogate escape, as Python's
  // surrogateescape decodes the name, and check reads the listing back.
  const json = treesum(['hash-git', '--json', '--cwd', root]);
  assert.equal(json.status, 0, json.stderr);
  assert.deepEqual(Object.keys(JSON.parse(json.stdout)), ['caf\udce9.txt', 'caf\udcea.txt', 'cut\udce2\udc82.txt']);
  for (const listing of [json.stdout, lines.stdout]) {
    const check = spawnSync(bin, ['check', '--quiet', '-', '--cwd', root], { env, input: listing });
    assert.deepEqual([check.status, check.stdout.toString(), check.stderr.toString()], [0, '', '']);
  }
  const glob = treesum(['glob', '--json', '--cwd', root]);
  assert.deepEqual(JSON.parse(glob.stdout), ['caf\udce9.txt', 'caf\udcea.txt', 'cut\udce2\udc82.txt']);
});

test('a backslash, LF or CR anywhere in a name escapes the line, and only such a name', {
  skip: posixOnly('names holding a backslash, LF or CR'),
}, () => {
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
