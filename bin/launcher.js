'use strict';
// The treesum command through Node.js, for Windows when install scripts did not run: npm's and
// pnpm's shims run bin/treesum, which Windows resolves to bin/treesum.cmd when
// scripts/preinstall.js has not put the checked executable at bin/treesum.exe; that batch file
// runs this. It checks the native executables as the add-on's loader and the sh launcher do
// (native.js), in their order, source build first, and runs the first sound one with this
// process's standard streams, exiting as it exits; when none is sound, one message names each and
// what is wrong with it. It costs a Node.js start-up on every run, which the executable at
// bin/treesum.exe does not. It works on any platform; elsewhere bin/treesum runs in sh instead.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { problem } = require('../native.js');

const root = path.join(__dirname, '..');
const platform = `${process.platform}-${process.arch}`;
const name = process.platform === 'win32' ? 'treesum.exe' : 'treesum';
const build = path.join(root, 'build', name);
const prebuilt = path.join(root, 'prebuilds', platform, name);

// What is wrong with running `file` (a prebuilt one when `isPrebuilt`), or null.
function wrongWith(file, isPrebuilt) {
  const found = problem(file, { kind: 'executable', platform, prebuilt: isPrebuilt });
  if (found || process.platform === 'win32') return found;
  try {
    fs.accessSync(file, fs.constants.X_OK);
  } catch {
    return 'is not executable';
  }
  return null;
}

const buildWrong = wrongWith(build, false);
const prebuiltWrong = buildWrong && wrongWith(prebuilt, true);
if (!buildWrong || !prebuiltWrong) {
  const result = spawnSync(buildWrong ? prebuilt : build, process.argv.slice(2), { stdio: 'inherit' });
  if (result.error) {
    process.stderr.write(`treesum: cannot run ${buildWrong ? prebuilt : build}: ${result.error.message}\n`);
    process.exit(1);
  }
  // A command killed by a signal kills this process by the same one, as an exec would show it
  // (or, for one that Node.js ignores, such as SIGPIPE, exits as a shell reports it).
  if (result.signal) {
    process.kill(process.pid, result.signal);
    process.exit(128 + require('node:os').constants.signals[result.signal]);
  }
  process.exit(result.status);
}
const hints = {
  'does not exist': "; run 'npm rebuild treesum' to build it",
  'is not executable': `; run 'chmod +x ${build}' or 'npm rebuild treesum'`,
};
process.stderr.write(`treesum: no native treesum executable runs here (${platform}).\n` +
  `  prebuilt: ${prebuilt} ${prebuiltWrong}\n  source build: ${build} ${buildWrong}${hints[buildWrong] || ''}\n`);
process.exit(1);
