'use strict';
// How the installed package finds its add-on, and what its install step does: the loader's
// choice between a prebuilt binary and the source build, and the source build's messages when
// something is missing. Each case runs in a fresh copy of the package, in a child process.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { describe, manifestLine } = require('../../native.js');
const { noLinks, windows } = require('./platform');

const root = path.join(__dirname, '..', '..');
// An add-on that loads in this process, whichever kind the suite runs against.
const loadable = require(path.join(root, 'binding.js')).file;
const here = `${process.platform}-${process.arch}`;
const elsewhere = process.arch === 'arm64' ? 'linux-x64' : 'linux-arm64';

const { scratch } = require('./fixture')('package');

// A copy of the package holding the given files: { 'relative/path': source file or text }.
function makePackage(name, addons) {
  const dir = path.join(scratch, name);
  fs.mkdirSync(path.join(dir, 'scripts'), { recursive: true });
  for (const file of ['binding.js', 'native.js', 'package.json', 'CMakeLists.txt']) {
    fs.copyFileSync(path.join(root, file), path.join(dir, file));
  }
  for (const file of ['build.js', 'install.js']) {
    fs.copyFileSync(path.join(root, 'scripts', file), path.join(dir, 'scripts', file));
  }
  fs.cpSync(path.join(root, 'src'), path.join(dir, 'src'), { recursive: true });
  if (noLinks) {
    fs.cpSync(path.join(root, 'node_modules', 'node-gyp-build'), path.join(dir, 'node_modules', 'node-gyp-build'), {
      recursive: true,
      dereference: true,
    });
  } else {
    fs.symlinkSync(path.join(root, 'node_modules'), path.join(dir, 'node_modules'));
  }
  for (const [relative, from] of Object.entries(addons)) {
    fs.mkdirSync(path.dirname(path.join(dir, relative)), { recursive: true });
    if (from === loadable) fs.copyFileSync(from, path.join(dir, relative));
    else fs.writeFileSync(path.join(dir, relative), from);
  }
  // Each prebuilt directory records what it holds, as `npm run prebuild` does.
  const prebuilds = path.join(dir, 'prebuilds');
  for (const platform of fs.existsSync(prebuilds) ? fs.readdirSync(prebuilds) : []) {
    const files = fs.readdirSync(path.join(prebuilds, platform));
    fs.writeFileSync(path.join(prebuilds, platform, 'MANIFEST'),
      files.map((file) => manifestLine(path.join(prebuilds, platform, file))).join(''));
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

// node-gyp-build's name of the prebuilt add-on: tagged with the C library on Linux only.
const addonName = windows ? 'treesum.napi.node' : 'treesum.napi.glibc.node';
const prebuilt = `prebuilds/${here}/${addonName}`;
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
    skip: windows && 'C libraries tell Linux binaries apart only',
  },
];
for (const row of loaderCases) {
  test(`loader, ${row.name}: takes ${row.loads}`, { skip: row.skip }, () => {
    const dir = makePackage(`loader-${row.name.replace(/ /g, '-')}`, row.addons);
    const result = node(dir, [
      '-e',
      "const b = require('./binding.js');" +
        "console.log(require('node:path').relative(process.cwd(), b.file).replaceAll(require('node:path').sep, '/'), typeof b.addon.glob)",
    ]);
    assert.equal(result.stderr, '');
    assert.equal(result.stdout, `${row.loads} function\n`);
  });
}

// The faults that the loader and the launcher check for before they load or run a binary, each
// made on the source build (with a good prebuilt binary to fall back to: it is passed over) and
// on the prebuilt binary (with no source build: the one message names the file and the fault).
// The command is a copy of realpath, which tells which file runs when asked for /proc/self/exe.
// On Windows there is no launcher: the install step puts treesum.exe in its place.
const command = windows ? null : fs.realpathSync('/usr/bin/realpath');
// The launcher runs the command only on the machine it is for: under an emulator that shows the
// launcher another machine than the host's, this host program cannot stand in for the command.
const commandFits = !windows && describe(fs.readFileSync(command)).machine === (process.arch === 'arm64' ? 'aarch64' : 'x86-64');
const noFixture = windows
  ? 'no command fixture that names the file it runs from (realpath /proc/self/exe) on Windows'
  : 'no command fixture of this machine (the host\'s realpath is of another)';
const elfMachine = { x64: 62, arm64: 183 };
const otherMachine = windows ? 'arm64' : process.arch === 'arm64' ? 'x86-64' : 'aarch64';
// The header field that names the machine: in ELF at 0x12, in PE after the signature that the
// DOS header points to.
const forOtherMachine = (copy) => (windows
  ? copy.writeUInt16LE(0xaa64, copy.readUInt32LE(0x3c) + 4)
  : copy.writeUInt16LE(elfMachine[process.arch === 'arm64' ? 'x64' : 'arm64'], 0x12));
const faults = [
  { name: 'truncated', make: (bytes) => bytes.subarray(0, bytes.length >> 1), says: (bytes) => `is truncated: ${bytes.length >> 1} of` },
  { name: 'empty', make: () => Buffer.alloc(0), says: () => 'is empty' },
  {
    name: 'for another machine',
    make: (bytes) => {
      const copy = Buffer.from(bytes);
      forOtherMachine(copy);
      return copy;
    },
    // The record matches the file: it is the header that is wrong.
    recordsFault: true,
    says: () => `is for ${otherMachine}, not ${process.arch === 'arm64' ? 'aarch64' : 'x86-64'}`,
  },
  // A mode that denies reading, which Windows has not.
  ...(windows ? [] : [{ name: 'unreadable', make: (bytes) => bytes, mode: 0, says: () => 'cannot be read' }]),
];
// As root every file is readable: the children then run as nobody, where nobody can run this
// Node.js (it may live below a directory that only root may enter, such as root's home); where
// it cannot, they run as root and the unreadable row, which root would read, is left out.
const nobody = { uid: 65534, gid: 65534 };
const root0 = process.getuid?.() === 0;
const nobodyRuns = root0 && spawnSync(process.execPath, ['-e', '0'], nobody).status === 0;
const asNobody = nobodyRuns ? nobody : {};
const faultRows = root0 && !nobodyRuns ? faults.filter((fault) => fault.mode === undefined) : faults;
if (root0) fs.chmodSync(scratch, 0o755);

// The command's two launchers, which must choose and fail alike: bin/treesum in sh, and
// bin/launcher.js in Node.js, which Windows runs when install scripts were off.
const launchers = {
  sh: (dir) => [path.join(dir, 'bin', 'treesum'), []],
  'Node.js': (dir) => [process.execPath, [path.join(dir, 'bin', 'launcher.js')]],
};
function launch(launcher, dir, args, options = {}) {
  const [file, first] = launchers[launcher](dir);
  return spawnSync(file, [...first, ...args], { encoding: 'utf8', ...options });
}
function copyLaunchers(dir) {
  fs.mkdirSync(path.join(dir, 'bin'), { recursive: true });
  for (const file of ['treesum', 'launcher.js']) fs.copyFileSync(path.join(root, 'bin', file), path.join(dir, 'bin', file));
  fs.copyFileSync(path.join(root, 'native.js'), path.join(dir, 'native.js'));
}

// A package whose add-on and command at `where` ('build' or 'prebuilt') have `fault`; the other
// kind is whole, or absent when `alone`.
function faultyPackage(fault, where, alone) {
  const dir = path.join(scratch, `fault-${fault.name.replace(/ /g, '-')}-${where}`);
  const kinds = [
    { build: 'build/treesum.node', prebuilt: `prebuilds/${here}/${addonName}`, bytes: fs.readFileSync(loadable) },
    ...(windows ? [] : [{ build: 'build/treesum', prebuilt: `prebuilds/${here}/treesum`, bytes: fs.readFileSync(command) }]),
  ];
  copyLaunchers(dir);
  for (const file of ['binding.js', 'package.json']) fs.copyFileSync(path.join(root, file), path.join(dir, file));
  // A copy, not a link to ours: the children run as nobody, who may not pass through the
  // directories above this package (a private temporary copy, a home directory).
  fs.cpSync(path.join(root, 'node_modules', 'node-gyp-build'), path.join(dir, 'node_modules', 'node-gyp-build'), {
    recursive: true,
    dereference: true,
  });
  let manifest = '';
  for (const kind of kinds) {
    for (const side of ['build', 'prebuilt']) {
      if (side !== where && alone) continue;
      const file = path.join(dir, kind[side]);
      fs.mkdirSync(path.dirname(file), { recursive: true });
      const bad = side === where;
      fs.writeFileSync(file, bad ? fault.make(kind.bytes) : kind.bytes, { mode: 0o755 });
      if (side === 'prebuilt') {
        if (!bad || !fault.recordsFault) fs.writeFileSync(`${file}.good`, kind.bytes);
        manifest += manifestLine(fs.existsSync(`${file}.good`) ? `${file}.good` : file)
          .replace(/^\S+\.good /, `${path.basename(file)} `);
        fs.rmSync(`${file}.good`, { force: true });
      }
      if (bad && fault.mode !== undefined) fs.chmodSync(file, fault.mode);
    }
  }
  if (manifest) fs.writeFileSync(path.join(dir, 'prebuilds', here, 'MANIFEST'), manifest);
  return { dir, kinds };
}

test('loader and launcher: a faulty source build is passed over for the prebuilt binary', (t) => {
  const failures = [];
  for (const fault of faultRows) {
    const { dir, kinds } = faultyPackage(fault, 'build', false);
    const addon = spawnSync(process.execPath, ['-e',
      "const b = require('./binding.js'); console.log(require('node:path').relative(process.cwd(), b.file).replaceAll(require('node:path').sep, '/'), typeof b.addon.glob)"],
    { cwd: dir, encoding: 'utf8', ...asNobody });
    if (addon.stdout !== `${kinds[0].prebuilt} function\n` || addon.stderr !== '') {
      failures.push(`${fault.name} add-on: ${addon.stdout}${addon.stderr}`);
    }
    if (!commandFits) continue;
    for (const launcher of Object.keys(launchers)) {
      const run = launch(launcher, dir, ['/proc/self/exe'], asNobody);
      if (run.stdout !== `${path.join(fs.realpathSync(dir), kinds[1].prebuilt)}\n` || run.stderr !== '') {
        failures.push(`${fault.name} command (${launcher}): ${run.stdout}${run.stderr}`);
      }
    }
  }
  if (!commandFits) t.diagnostic(`the command's half: ${noFixture}`);
  assert.deepEqual(failures, []);
});

test('loader and launcher: a faulty prebuilt binary and no source build give one message naming it', (t) => {
  const failures = [];
  for (const fault of faultRows) {
    const { dir, kinds } = faultyPackage(fault, 'prebuilt', true);
    const addon = spawnSync(process.execPath, ['-e',
      "try { require('./binding.js'); console.log('loaded') } catch (e) { console.log(e.code + '\\n' + e.message) }"],
    { cwd: dir, encoding: 'utf8', ...asNobody });
    const runs = !commandFits ? [] : Object.keys(launchers).map((launcher) => [launcher, launch(launcher, dir, ['/proc/self/exe'], asNobody)]);
    const outcomes = [['add-on', kinds[0], addon.stdout, loadable],
      ...runs.map(([launcher, run]) => [`command (${launcher})`, kinds[1], run.stderr, command])];
    for (const [what, kind, output, original] of outcomes.slice(0, commandFits ? undefined : 1)) {
      const lines = output.trim().split('\n');
      const says = `${path.normalize(kind.prebuilt)} ${fault.says(fs.readFileSync(original))}`;
      if (!lines.some((line) => line.startsWith('  prebuilt: ') && line.includes(says))) {
        failures.push(`${fault.name} ${what}: no "${says}" in: ${output}`);
      }
      if (!lines.some((line) => /^ {2}source build: .*build[\\/]treesum(\.node)? does not exist; .*npm rebuild treesum/.test(line))) {
        failures.push(`${fault.name} ${what}: no line for the source build: ${output}`);
      }
    }
    for (const [launcher, run] of commandFits ? runs : []) {
      if (run.status !== 1 || run.stdout !== '') failures.push(`${fault.name} command (${launcher}): exit ${run.status}, ${run.stdout}`);
    }
    if (addon.stdout.startsWith('loaded')) failures.push(`${fault.name} add-on loaded`);
  }
  if (!commandFits) t.diagnostic(`the command's half: ${noFixture}`);
  assert.deepEqual(failures, []);
});

test('launchers: the source build first, as the loader does, then the prebuilt command', { skip: !commandFits && noFixture }, () => {
  const cases = [
    { name: 'both', files: ['build/treesum', `prebuilds/${here}/treesum`], runs: 'build/treesum' },
    { name: 'prebuilt only', files: [`prebuilds/${here}/treesum`], runs: `prebuilds/${here}/treesum` },
    { name: 'prebuilt of another platform', files: ['build/treesum', `prebuilds/${elsewhere}/treesum`], runs: 'build/treesum' },
  ];
  const failures = [];
  for (const row of cases) {
    const dir = path.join(scratch, `launcher-${row.name.replace(/ /g, '-')}`);
    copyLaunchers(dir);
    for (const file of row.files) {
      fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
      fs.copyFileSync(command, path.join(dir, file));
      if (file.startsWith('prebuilds/')) {
        fs.writeFileSync(path.join(dir, path.dirname(file), 'MANIFEST'), manifestLine(path.join(dir, file)));
      }
    }
    for (const launcher of Object.keys(launchers)) {
      const run = launch(launcher, dir, ['/proc/self/exe']);
      if (run.stdout !== `${path.join(fs.realpathSync(dir), row.runs)}\n`) failures.push(`${row.name} (${launcher}): ${run.stdout}${run.stderr}`);
    }
  }
  assert.deepEqual(failures, []);
});

test('without any add-on the loader says what it looked for, in one error', () => {
  const dir = makePackage('loader-none', {});
  const result = node(dir, ['-e', "try { require('./binding.js') } catch (e) { console.log(e.code + '\\n' + e.message) }"]);
  const [code, ...message] = result.stdout.trim().split('\n');
  assert.equal(code, 'MODULE_NOT_FOUND');
  assert.match(message[0], new RegExp(`^treesum: no add-on loads for ${here}\\.$`));
  assert.match(message[1], new RegExp(`prebuilt: No native build was found for platform=${process.platform}`));
  assert.match(message.at(-1), /build[\\/]treesum\.node does not exist; `npm rebuild treesum` builds it$/);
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
  test(`install, ${row.name}: one message, no stack trace`, {
    skip: windows && 'building from source at install, with its apt-get hints, is for Linux',
  }, () => {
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
