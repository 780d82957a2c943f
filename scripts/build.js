#!/usr/bin/env node
// Builds the add-on from source into build/treesum.node with CMake and Ninja. The Node-API headers
// come from the npm package node-api-headers; nothing else is downloaded.
//
// Every failure ends in one message and exit status 1, never a stack trace: what is missing and
// the apt-get line that adds it, or, when the build itself fails, the build's own output.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');

class BuildError extends Error {}

// What the build runs and links, each with the Debian package that provides it.
const tools = [
  { name: 'cmake', debian: 'cmake' },
  { name: 'ninja', debian: 'ninja-build' },
  { name: process.env.CC || 'cc', debian: 'gcc' },
  { name: process.env.CXX || 'c++', debian: 'g++' },
  { name: 'pkg-config', debian: 'pkg-config' },
];
const libraries = [
  { module: 're2', debian: 'libre2-dev' },
  { module: 'libxxhash', debian: 'libxxhash-dev' },
  { module: 'libcrypto', debian: 'libssl-dev' },
  { module: 'nlohmann_json', debian: 'nlohmann-json3-dev' },
];

function executable(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

function onPath(name) {
  if (name.includes('/')) return executable(name);
  return (process.env.PATH || '').split(':').some((dir) => dir && executable(path.join(dir, name)));
}

function quiet(command, args) {
  const result = spawnSync(command, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  return result.status === 0 ? result.stdout.trim() : null;
}

// The Debian packages missing for a build, named by what is missing in a message and in the
// install line. `extra` adds tools that only some builds run.
function missingPackages(extra = []) {
  const missing = [];
  for (const tool of [...tools, ...extra]) {
    if (!onPath(tool.name)) missing.push({ what: tool.name, debian: tool.debian });
  }
  if (onPath('pkg-config')) {
    for (const library of libraries) {
      if (quiet('pkg-config', ['--exists', library.module]) === null) {
        missing.push({ what: `the ${library.module} library`, debian: library.debian });
      }
    }
    // The build links libcrypto statically; its archive comes with libssl-dev.
    const libdir = quiet('pkg-config', ['--variable=libdir', 'libcrypto']);
    if (libdir !== null && !fs.existsSync(path.join(libdir, 'libcrypto.a'))) {
      missing.push({ what: 'libcrypto.a', debian: 'libssl-dev' });
    }
  }
  return missing;
}

function requireTools(extra = []) {
  const missing = missingPackages(extra);
  if (missing.length === 0) return;
  const packages = [...new Set(missing.map((m) => m.debian))];
  throw new BuildError(
    `cannot build treesum from source: missing ${missing.map((m) => m.what).join(', ')}.\n` +
      `Install ${packages.length === 1 ? 'it' : 'them'} (Debian, Ubuntu) and try again:\n` +
      `  sudo apt-get install -y ${packages.join(' ')}`,
  );
}

function nodeApiIncludeDir() {
  try {
    return require('node-api-headers').include_dir;
  } catch {
    throw new BuildError(
      'cannot build treesum from source: the npm package node-api-headers is missing; ' +
        'run `npm install` first',
    );
  }
}

// Runs one build step with its output kept in a file, in order, and shown only if it fails.
function run(command, args, options = {}) {
  const log = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'treesum-build-')), 'output');
  const fd = fs.openSync(log, 'w');
  let result;
  try {
    result = spawnSync(command, args, { cwd: root, stdio: ['ignore', fd, fd], ...options });
  } finally {
    fs.closeSync(fd);
  }
  const output = fs.readFileSync(log, 'utf8');
  fs.rmSync(path.dirname(log), { recursive: true, force: true });
  if (result.error || result.status !== 0) {
    const cause = result.error ? result.error.message : `exit status ${result.status ?? result.signal}`;
    const error = new BuildError(
      `cannot build treesum from source: \`${command} ${args.join(' ')}\` failed (${cause}); ` +
        'its output is above.',
    );
    error.output = output;
    throw error;
  }
  return output;
}

function buildFromSource(buildDir = process.env.TREESUM_BUILD_DIR || path.join(root, 'build')) {
  requireTools();
  const includeDir = nodeApiIncludeDir();
  run('cmake', ['-S', root, '-B', buildDir, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release',
    `-DNODE_API_INCLUDE_DIR=${includeDir}`]);
  run('cmake', ['--build', buildDir]);
  return path.join(buildDir, 'treesum.node');
}

// Runs a build's main function: a BuildError becomes its message on stderr and exit status 1.
function main(build) {
  try {
    build();
  } catch (error) {
    if (!(error instanceof BuildError)) throw error;
    if (error.output) process.stderr.write(`${error.output.trimEnd()}\n\n`);
    process.stderr.write(`treesum: ${error.message}\n`);
    process.exitCode = 1;
  }
}

module.exports = { BuildError, buildFromSource, main, nodeApiIncludeDir, requireTools, run };

if (require.main === module) {
  main(() => {
    const file = buildFromSource();
    process.stdout.write(`treesum: built ${path.relative(root, file) || file}\n`);
  });
}
