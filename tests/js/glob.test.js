'use strict';
// `glob` from end to end: what it returns for the shapes of trees, patterns and options a caller
// meets, as JavaScript values.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const { glob } = require('../..');
const { key, noLinks, posixOnly } = require('./platform');
const { toolOutput } = require('./tools');

const { home, tree } = require('./fixture')('glob');

const relative = (cwd, paths) => paths.map((p) => key(cwd, p)).sort();

test('patterns that select nothing give an empty array, not null', () => {
  const cwd = tree({ 'a.txt': '' });
  assert.deepEqual(glob(['*.nothing'], { cwd }), []);
  assert.deepEqual(glob(['/'], { cwd }), []);
});

test('no patterns, or only negated ones, give every file the ignore rules leave', () => {
  const cwd = tree({
    '.git/HEAD': 'ref: refs/heads/main\n',
    '.gitignore': 'dist/\n*.log\n',
    '.ignore': 'secret.txt\n',
    'a.ts': '',
    'b.md': '',
    'x.log': '',
    'secret.txt': '',
    'dist/out.js': '',
    'src/.hidden': '',
    'pkg/.git/config': '',
  });
  const everything = ['.gitignore', '.ignore', 'a.ts', 'b.md', 'pkg/.git/config', 'src/.hidden'];
  const cases = [
    [[], everything],
    [['', '# comment', '   '], everything],
    [['!*.md'], everything.filter((p) => p !== 'b.md')],
    [['*.ts', '*.log'], ['a.ts', 'x.log']],
    [['.git/HEAD', '**/HEAD'], []],
  ];
  for (const [patterns, expected] of cases) {
    assert.deepEqual(relative(cwd, glob(patterns, { cwd })), expected, JSON.stringify(patterns));
  }
});

test('strings are walker paths: the cwd text, then the names', () => {
  const cwd = tree({ 'src/a.ts': '' });
  const parent = path.dirname(cwd);
  const name = path.basename(cwd);
  // On Windows too the names follow the cwd text after "/": C:\\repo gives C:\\repo/src/a.ts.
  assert.deepEqual(glob([], { cwd }), [`${cwd}/src/a.ts`]);
  assert.deepEqual(glob([], { cwd: cwd + '/' }), [`${cwd}/src/a.ts`]);
  const previous = process.cwd();
  process.chdir(parent);
  try {
    assert.deepEqual(glob([], { cwd: name }), [`${name}/src/a.ts`]);
    assert.deepEqual(glob([], { cwd: `./${name}` }), [`./${name}/src/a.ts`]);
    process.chdir(cwd);
    assert.deepEqual(glob([]), [`${cwd}/src/a.ts`]);
    assert.deepEqual(glob(['src/*.ts'], { cwd: '.' }), ['./src/a.ts']);
  } finally {
    process.chdir(previous);
  }
});

test('a missing cwd gives an empty array; a file as cwd gives that file whatever the patterns', () => {
  const cwd = tree({ 'only.txt': 'x' });
  assert.deepEqual(glob([], { cwd: path.join(cwd, 'missing') }), []);
  const file = path.join(cwd, 'only.txt');
  assert.deepEqual(glob(['*.nothing'], { cwd: file }), [file]);
});

test('without .gitignore files their exclusions come back; .ignore files still apply', () => {
  const cwd = tree({ '.git/HEAD': '', '.gitignore': '*.log\n', '.ignore': '*.tmp\n', 'a.log': '', 'b.tmp': '' });
  assert.deepEqual(relative(cwd, glob([], { cwd })), ['.gitignore', '.ignore']);
  assert.deepEqual(relative(cwd, glob([], { cwd, gitignore: false })),
      ['.gitignore', '.ignore', 'a.log']);
  // A plain pattern that selects a file outranks every ignore file.
  assert.deepEqual(relative(cwd, glob(['*.log', '*.tmp'], { cwd })), ['a.log', 'b.tmp']);
});

test('links to files count under their own path; directories and other links never', { skip: noLinks }, () => {
  const cwd = tree({ 'file.txt': '', 'dir/inner.txt': '' });
  fs.symlinkSync('file.txt', path.join(cwd, 'to-file'));
  fs.symlinkSync('dir', path.join(cwd, 'to-dir'), 'dir');
  fs.symlinkSync('nowhere', path.join(cwd, 'dangling'));
  assert.deepEqual(relative(cwd, glob([], { cwd })), ['dir/inner.txt', 'file.txt', 'to-file']);
  assert.deepEqual(glob(['to-dir', 'dangling', 'dir'], { cwd }), []);
});

test('FIFOs are never collected', { skip: posixOnly('FIFOs') }, () => {
  const cwd = tree({ 'file.txt': '' });
  execFileSync('mkfifo', [path.join(cwd, 'fifo')]);
  assert.deepEqual(relative(cwd, glob([], { cwd })), ['file.txt']);
  assert.deepEqual(glob(['fifo'], { cwd }), []);
});

test('names that are not UTF-8 come back with U+FFFD for each maximal invalid subpart', {
  skip: posixOnly('names of any bytes'),
}, () => {
  const cwd = tree({});
  const names = [
    [Buffer.from([0x61, 0xff, 0xfe, 0x62]), 'a\uFFFD\uFFFDb'],
    [Buffer.from([0x63, 0xe2, 0x82, 0x64]), 'c\uFFFDd'],
    [Buffer.from('caf\u00e9'), 'caf\u00e9'],
  ];
  for (const [bytes] of names) {
    fs.writeFileSync(Buffer.concat([Buffer.from(cwd + '/'), bytes]), '');
  }
  assert.deepEqual(relative(cwd, glob([], { cwd })), names.map(([, text]) => text).sort());
});

test('the thread count changes nothing, and repeated calls give the same strings', () => {
  const files = {};
  for (let i = 0; i < 300; i++) files[`d${i % 17}/e${i % 5}/f${i}.txt`] = '';
  const cwd = tree(files);
  const expected = Object.keys(files).sort();
  for (const concurrency of [undefined, 0, 1, 2, 255, 255]) {
    assert.deepEqual(relative(cwd, glob([], { cwd, concurrency })), expected, String(concurrency));
  }
});

test('a malformed pattern throws, naming the pattern and the reason', () => {
  const cwd = tree({ 'a.txt': '' });
  assert.throws(() => glob(['*.txt', '[abc', '{'], { cwd }), {
    code: 'InvalidArg',
    message: "error parsing glob '[abc': unclosed character class; missing ']'",
  });
});

test('the global excludes file named by ~/.gitconfig applies inside a repository only', () => {
  fs.writeFileSync(path.join(home, '.gitconfig'), '[core]\n\texcludesFile = ~/global-ignore\n');
  fs.writeFileSync(path.join(home, 'global-ignore'), '*.bak\n');
  try {
    const repo = tree({ '.git/HEAD': '', 'a.bak': '', 'b.txt': '' });
    const plain = tree({ 'a.bak': '', 'b.txt': '' });
    assert.deepEqual(relative(repo, glob([], { cwd: repo })), ['b.txt']);
    assert.deepEqual(relative(plain, glob([], { cwd: plain })), ['a.bak', 'b.txt']);
  } finally {
    fs.rmSync(path.join(home, '.gitconfig'));
  }
});

// Editors on Windows begin files with a UTF-8 byte-order mark; git skips it in every ignore file
// it reads, and so must the walk, or the first rule of each file is lost.
test('a byte-order mark at the start of an ignore file is skipped, as git skips it', () => {
  const bom = '\uFEFF';
  const cwd = tree({
    '.gitignore': `${bom}a.log\n`, '.ignore': `${bom}d.log\n`, 'sub/.gitignore': `${bom}e.log\n`,
    'a.log': '', 'b.log': '', 'c.log': '', 'd.log': '', 'sub/e.log': '', 'keep.txt': '',
  });
  toolOutput('git', ['init', '-q'], { cwd });
  fs.writeFileSync(path.join(cwd, '.git/info/exclude'), `${bom}b.log\n`);
  fs.writeFileSync(path.join(home, '.gitconfig'), `[core]\n\texcludesFile = ~/global-ignore\n`);
  fs.writeFileSync(path.join(home, 'global-ignore'), `${bom}c.log\n`);
  try {
    const git = toolOutput('git', ['ls-files', '-o', '--exclude-standard'], { cwd }).toString()
        .split('\n').filter(Boolean).sort();
    // git reads no .ignore file: what it leaves of d.log is the .ignore file's to remove.
    assert.deepEqual(git, ['.gitignore', '.ignore', 'd.log', 'keep.txt', 'sub/.gitignore']);
    assert.deepEqual(relative(cwd, glob([], { cwd })), git.filter((name) => name !== 'd.log'));
  } finally {
    fs.rmSync(path.join(home, '.gitconfig'));
    fs.rmSync(path.join(home, 'global-ignore'));
  }
});

// Memory grows with a line only up to the longest line that compiles, and each line's parse is
// let go before the next: under a 1.5 GiB address space (node itself reserves some 700 MiB), a
// 30 MiB pattern gives null (the set is not built), a 60 MiB .gitignore line is skipped while
// the next line applies, and forty lines of 500 kB apply. An AddressSanitizer build reserves
// more address space than that on its own.
test('huge patterns and ignore lines fit a small address space', {
  skip: posixOnly('ulimit -v') || ((process.env.LD_PRELOAD || '').includes('asan') && 'address space taken by the sanitizer'),
}, () => {
  const one = tree({ '.git/HEAD': '', 'a.txt': '', 'keep.txt': '' });
  fs.writeFileSync(path.join(one, '.gitignore'),
      Buffer.concat([Buffer.alloc(60 << 20, 'b'), Buffer.from('\nkeep.txt\n')]));
  const many = tree({ '.git/HEAD': '', 'a.txt': '', [`${'c'.repeat(250)}.txt`]: '' });
  const long = Array.from({ length: 40 }, (_, i) => `${i}${'c'.repeat(500000)}`);
  fs.writeFileSync(path.join(many, '.gitignore'), [...long, '*.txt', '!a.txt', ''].join('\n'));
  const code = `
    const { glob } = require(${JSON.stringify(path.join(__dirname, '../..'))});
    const [one, many] = ${JSON.stringify([one, many])};
    console.log(JSON.stringify([
      glob([], { cwd: one }).sort(), glob(['a'.repeat(30 << 20)], { cwd: one }),
      glob([], { cwd: many }).sort()]));`;
  const output = execFileSync('sh', ['-c', 'ulimit -v 1572864 && exec "$0" -e "$1"', process.execPath, code])
      .toString();
  assert.deepEqual(JSON.parse(output), [
    [path.join(one, '.gitignore'), path.join(one, 'a.txt')], null,
    [path.join(many, '.gitignore'), path.join(many, 'a.txt')],
  ]);
});
