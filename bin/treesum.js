#!/usr/bin/env node
// The treesum command where no POSIX shell runs bin/treesum: starts the same native executable
// (the prebuilt one for this platform, else the one `npm install` built) and passes its exit
// status on.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..');
const name = process.platform === 'win32' ? 'treesum.exe' : 'treesum';
const candidates = [
  path.join(root, 'prebuilds', `${process.platform}-${process.arch}`, name),
  path.join(root, 'build', name),
];
const executable = candidates.find((file) => fs.existsSync(file));
if (executable === undefined) {
  process.stderr.write(
    `treesum: no native treesum executable in ${candidates.map(path.dirname).join(' or ')}; ` +
      "run 'npm rebuild treesum' to build it\n",
  );
  process.exit(1);
}
const run = spawnSync(executable, process.argv.slice(2), { stdio: 'inherit' });
if (run.error) {
  process.stderr.write(`treesum: ${run.error.message}\n`);
  process.exit(1);
}
if (run.signal) process.kill(process.pid, run.signal);
process.exit(run.status);
