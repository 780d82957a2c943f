'use strict';
// Run by scripts/test-win32.sh in Windows' Node.js under wine, in a copy of the package that holds
// the prebuilt binaries only: the loader must take prebuilds/win32-x64, and its hashGlobGit of a
// copy of this repository's checkout, with a path longer than 260 characters and names that are
// not ASCII added, must give the keys and ids that git gave on Linux for the same files
// (argv[3], lines "<id> <key>"). The command, treesum.exe, must start. Every mismatch is
// reported, not only the first.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const [tree, expectedFile] = process.argv.slice(2);
const ids = (file) => Object.fromEntries(fs.readFileSync(file, 'utf8').trim().split('\n')
  .map((line) => [line.slice(41), line.slice(0, 40)]));
const expected = ids(expectedFile);
const failures = [];

const binding = require(path.join(__dirname, '..', '..', 'binding.js'));
if (!binding.file.endsWith(path.join('prebuilds', 'win32-x64', 'treesum.napi.node'))) {
  failures.push(`the loader took ${binding.file}`);
}
const got = binding.addon.hashGlobGit([], { cwd: tree });
for (const key of new Set([...Object.keys(expected), ...Object.keys(got)])) {
  if (got[key] !== expected[key]) failures.push(`hashGlobGit ${key}: ${got[key]} where git gave ${expected[key]}`);
}
if (!Object.keys(expected).some((key) => path.join(tree, key).length > 260)) failures.push('the tree holds no path longer than 260 characters');
if (!Object.keys(expected).some((key) => /[^\x00-\x7f]/.test(key))) failures.push('the tree holds no non-ASCII name');

const command = path.join(__dirname, '..', '..', 'prebuilds', 'win32-x64', 'treesum.exe');
// The command starts and answers (scripts/test-win32.sh checks its hash-git of the same tree).
const run = spawnSync(command, ['--version'], { encoding: 'utf8', stdio: 'pipe' });
const version = `treesum ${require('../../package.json').version}\n`;
if (run.status !== 0 || run.stdout !== version) failures.push(`treesum.exe --version: ${run.status} ${JSON.stringify(run.stdout)}`);
assert.deepEqual(failures, []);
console.log(`windows check: ${Object.keys(got).length} files agree with git through the add-on; treesum.exe starts`);
