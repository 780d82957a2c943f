'use strict';
// How the installed package finds its add-on, and what its install step does: the loader's
// choice between a prebuilt binary and the source build, and the source build's messages when
// something is missing. Each case runs in a fresh copy of the package, in a child process.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..', '..');
// An add-on that loads in this process, whichever kind the suite runs against.
const loadable = require(path.join(root, 'binding.js')).file;
const here = `${process.platform}-${process.arch}`;
const elsewhere = process.arch === 'arm64' ? 'linux-x64' : 'linux-arm64';

const { scratch } = require('./fixture')('package');

// A copy of the package holding the given add-on files: { 'relative/path': source file or text }.
function makePackage(name, addons) {
  const dir = path.join(scratch, name);
  fs.mkdirSync(path.join(dir, 'scripts'), { recursive: true });
  for (const file of ['binding.js', 'package.json', 'CMakeLists.txt']) {
    fs.copyFileSync(path.join(root, file), path.join(dir, file));
  }
  for (const file of ['build.js', 'install.js']) {
    fs.copyFileSync(path.join(root, 'scripts', file), path.join(dir, 'scripts', file));
  }
  fs.cpSync(path.join(root, 'src'), path.join(dir, 'src'), { recursive: true });
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(dir, 'node_modules'));
  for (const [relative, from] of Object.entries(addons)) {
    fs.mkdirSync(path.dirname(path.join(dir, relative)), { recursive: true });
    if (from === loadable) fs.copyFileSync(from, path.join(dir, relative));
    else fs.writeFileSync(path.join(dir, relative), from);
  }
  return dir;
}

function node(dir, args, env = {}) {
  return spawnSync(process.execPath, args, {
    cwd: dir,
    encoding: 'utf8',
    env: { ...process.env, npm_config_build_from_source: '', ...env },
  });
}

const prebuilt = `prebuilds/${here}/treesum.napi.glibc.node`;
const build = 'build/treesum.node';
const loaderCases = [
  { name: 'both', addons: { [prebuilt]: loadable, [build]: loadable }, loads: build },
  { name: 'build that does not load', addons: { [prebuilt]: loadable, [build]: 'not an ELF file' }, loads: prebuilt },
  { name: 'prebuilt only', addons: { [prebuilt]: loadable }, loads: prebuilt },
  { name: 'build only', addons: { [build]: loadable }, loads: build },
  {
    name: 'prebuilt that does not load',
    addons: { [prebuilt]: 'not an ELF file', [build]: loadable },
    loads: build,
  },
  {
    name: 'prebuilt for another architecture',
    addons: { [`prebuilds/${elsewhere}/treesum.napi.glibc.node`]: loadable, [build]: loadable },
    loads: build,
  },
  {
    name: 'prebuilt for musl',
    addons: { [`prebuilds/${here}/treesum.napi.musl.node`]: loadable, [build]: loadable },
    loads: build,
  },
];
for (const row of loaderCases) {
  test(`loader, ${row.name}: takes ${row.loads}`, () => {
    const dir = makePackage(`loader-${row.name.replace(/ /g, '-')}`, row.addons);
    const result = node(dir, [
      '-e',
      "const b = require('./binding.js');" +
        "console.log(require('node:path').relative(process.cwd(), b.file), typeof b.addon.glob)",
    ]);
    assert.equal(result.stderr, '');
    assert.equal(result.stdout, `${row.loads} function\n`);
  });
}

test('launcher: the source build first, as the loader does, then the prebuilt command', () => {
  const command = `prebuilds/${here}/treesum`;
  const cases = [
    { name: 'both', files: ['build/treesum', command], runs: 'build/treesum' },
    { name: 'prebuilt only', files: [command], runs: command },
  ];
  for (const row of cases) {
    const dir = path.join(scratch, `launcher-${row.name.replace(/ /g, '-')}`);
    fs.mkdirSync(path.join(dir, 'bin'), { recursive: true });
    fs.copyFileSync(path.join(root, 'bin', 'treesum'), path.join(dir, 'bin', 'treesum'));
    for (const file of row.files) {
      fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
      fs.writeFileSync(path.join(dir, file), `#!/bin/sh\necho ${file} "$@"\n`, { mode: 0o755 });
    }
    const run = spawnSync(path.join(dir, 'bin', 'treesum'), ['--version'], { encoding: 'utf8' });
    assert.equal(run.stdout, `${row.runs} --version\n`, row.name);
  }
});

test('without any add-on the loader says what it looked for, in one error', () => {
  const dir = makePackage('loader-none', {});
  const result = node(dir, ['-e', "try { require('./binding.js') } catch (e) { console.log(e.code + '\\n' + e.message) }"]);
  const [code, ...message] = result.stdout.trim().split('\n');
  assert.equal(code, 'MODULE_NOT_FOUND');
  assert.match(message[0], new RegExp(`^treesum: no add-on loads for ${here}\\.$`));
  assert.match(message[1], /prebuilt: No native build was found for platform=linux/);
  assert.match(message.at(-1), /build\/treesum\.node does not exist; `npm rebuild treesum` builds it$/);
});

test('install: a prebuilt binary that loads means no build at all', () => {
  const dir = makePackage('install-prebuilt', { [`prebuilds/${here}/treesum.napi.glibc.node`]: loadable });
  const emptyPath = fs.mkdtempSync(path.join(scratch, 'path-'));
  const result = node(dir, ['scripts/install.js'], { PATH: emptyPath });
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout + result.stderr, '');
  assert.equal(fs.existsSync(path.join(dir, 'build')), false);
});

const emptyPath = fs.mkdtempSync(path.join(scratch, 'path-'));
const noPkgConfig = fs.mkdtempSync(path.join(scratch, 'pkgconfig-'));
const installCases = [
  {
    name: 'no tools at all, no prebuilt binary',
    env: { PATH: emptyPath },
    stdout: `treesum: this package has no prebuilt binary for ${here} that loads here, so the ` +
      'add-on and the command are built from source into build/\n',
    stderr: [
      /^treesum: cannot build treesum from source: missing cmake, ninja, cc, c\+\+, pkg-config\.$/m,
      /^ {2}sudo apt-get install -y cmake ninja-build gcc g\+\+ pkg-config$/m,
    ],
  },
  {
    // A checkout has no prebuilt binaries: building is what it does, not a fallback.
    name: 'no tools at all, in a checkout',
    env: { PATH: emptyPath },
    checkout: true,
    stdout: 'treesum: building the add-on and the treesum command from source into build/\n',
    stderr: [/^treesum: cannot build treesum from source: missing cmake, ninja, cc, c\+\+, pkg-config\.$/m],
  },
  {
    name: 'no -dev packages, build asked for',
    env: { PKG_CONFIG_LIBDIR: noPkgConfig, npm_config_build_from_source: 'true' },
    stdout: '',
    stderr: [
      /missing the re2 library, the libxxhash library, the libcrypto library, the nlohmann_json library\.$/m,
      /^ {2}sudo apt-get install -y libre2-dev libxxhash-dev libssl-dev nlohmann-json3-dev$/m,
    ],
  },
  {
    name: 'a compiler that fails',
    env: { CXX: '/bin/false', npm_config_build_from_source: 'true' },
    stdout: '',
    // CMake's own words come first, then which step failed.
    stderr: [
      /is not able to compile a simple test program/,
      /\n\ntreesum: cannot build treesum from source: `cmake -S .* failed \(exit status 1\); its output is above\.\n$/,
    ],
  },
];
for (const row of installCases) {
  test(`install, ${row.name}: one message, no stack trace`, () => {
    const dir = makePackage(`install-${row.name.replace(/[ ,]+/g, '-')}`, {});
    if (row.checkout) fs.writeFileSync(path.join(dir, '.git'), 'gitdir: elsewhere\n');
    const env = { ...process.env, TREESUM_BUILD_DIR: path.join(dir, 'build'), ...row.env };
    for (const key of ['CC', 'CXX', 'npm_config_build_from_source']) {
      if (!(key in row.env)) delete env[key];
    }
    const result = spawnSync(process.execPath, ['scripts/install.js'], { cwd: dir, encoding: 'utf8', env });
    assert.equal(result.status, 1);
    assert.equal(result.stdout, row.stdout);
    for (const pattern of row.stderr) assert.match(result.stderr, pattern);
    assert.doesNotMatch(result.stderr, /^\s+at .*:\d+:\d+\)?$/m, 'a stack trace');
  });
}
